"""The include check on small trees with known breaches, and on the
project itself."""
import os

import check_includes


def tree(tmp_path, files):
    for path, text in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    return str(tmp_path)


def test_each_kind_of_breach_is_named_with_its_line(tmp_path):
    root = tree(tmp_path, {
        "src/lzw/lzw.h": '#include "lzw/code_stream.h"\n',  # own folder: fine
        "src/lzw/up.cpp": '#include <vector>\n#include "document/document.h"\n',  # above
        "src/file/beside.cpp": '#include "lzw/lzw.h"\n',  # beside, not a dependency
        "src/ops/inside.cpp": '#include "ops/ops.h"\n#include "lzw/code_stream.h"\n',  # a private header below
        "src/ops/fine.cpp": '#include "lzw/lzw.h"\n#include "document/document.h"\n#include "file/file.h"\n',
        "src/cli/qtd/pack.cpp": '#include "qtd.h"\n#include "cli/cli.h"\n#include "ops/ops.h"\n',
        "src/cli/cli.cpp": '  #  include "cli/qtd/json.h"\n',  # below reaching up into the command
        "src/api/codec.cpp": '#include "qtd.h"\n#include "api/api.h"\n#include "support.h"\n',
        "viewer/module.cpp": '#include "qtd.h"\n#include "document/document.h"\n',
    })
    assert check_includes.breaches(root) == [
        "src/api/codec.cpp:3: api includes support.h, which belongs to no layer",
        "src/cli/cli.cpp:1: cli includes cli/qtd/json.h of cli/qtd, but cli uses only file, ops, api",
        "src/cli/qtd/pack.cpp:3: cli/qtd includes ops/ops.h of ops, but cli/qtd uses only cli, file, api",
        "src/file/beside.cpp:1: file includes lzw/lzw.h of lzw, but file uses no other layer",
        "src/lzw/up.cpp:2: lzw includes document/document.h of document, but lzw uses no other layer",
        "src/ops/inside.cpp:2: ops includes lzw/code_stream.h, internal to lzw (its header: lzw/lzw.h)",
        "viewer/module.cpp:2: viewer includes document/document.h of document, but viewer uses only api",
    ]


def test_the_library_writes_to_no_console(tmp_path):
    root = tree(tmp_path, {
        "src/lzw/sink.h": 'inline bool put(FILE* f) { return std::fwrite("", 1, 0, f) == 0; }\n',
        "src/document/say.cpp": '#include <cstdio>\n// puts the rest back\nvoid f() { std::snprintf(b, 4, "x"); }\n',
        "src/api/trace.cpp": 'void g() { fprintf(stderr, "x"); }\n',
        "src/ops/print.cpp": 'void h() { std::fputs("x", stdout); }\n',  # a program's floor: fine
    })
    assert check_includes.breaches(root) == [
        "src/api/trace.cpp:1: api writes to a console or stream: fprintf(",
        "src/lzw/sink.h:1: lzw writes to a console or stream: FILE*",
    ]


def test_the_project_keeps_its_layers():
    root = os.environ.get("QTDPACK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    assert check_includes.breaches(root) == []
