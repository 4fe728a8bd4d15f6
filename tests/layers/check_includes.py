#!/usr/bin/env python3
"""Checks every #include "..." of the layers against the layering: a file
may include the headers of its own folder and the one header of each layer
it depends on, nothing above it or beside it; and that the library's layers
(codec, layout, C interface) write to no console or stream, which the
programs alone do. Prints each breach and exits with 1 when there is one;
usage: check_includes.py [PROJECT_ROOT]."""
import os
import re
import sys

# Each layer, the layers it may use, and the headers it offers them.
LAYERS = {
    "lzw": ([], ["lzw/lzw.h"]),
    "document": (["lzw"], ["document/document.h"]),
    "api": (["document", "lzw"], ["qtd.h"]),
    "file": ([], ["file/file.h"]),
    "ops": (["lzw", "document", "file"], ["ops/ops.h"]),
    "cli": (["file", "ops", "api"], ["cli/cli.h", "cli/documents.h", "cli/options.h", "cli/sha256.h"]),
    "cli/qtd": (["cli", "file", "api"], []),
    "viewer": (["api"], []),
}
# Where the public header of libqtd lies, and the folders checked.
PUBLIC_HEADERS = {"qtd.h": "api"}
ROOTS = ["src", "viewer"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# The library's layers, and what writes to a console or a stream there.
LIBRARY = ["lzw", "document", "api"]
CONSOLE = re.compile(r'\b(?:fwrite|fputs|fputc|fprintf|printf|puts|putchar|perror)\s*\(|std::(?:cout|cerr|clog)\b|'
                     r'\b(?:stdout|stderr)\b|\bFILE\s*\*')


def layer_of(path):
    """The layer of a path relative to src/ (or of a header named in an
    #include): the longest layer folder that holds it."""
    if path in PUBLIC_HEADERS:
        return PUBLIC_HEADERS[path]
    folders = [name for name in LAYERS if path.startswith(name + "/")]
    return max(folders, key=len) if folders else None


def breaches(root):
    found = []
    for top in ROOTS:
        for folder, _dirs, files in sorted(os.walk(os.path.join(root, top))):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, os.path.join(root, "src")) if top == "src" else \
                    os.path.relpath(path, root)
                layer = layer_of(relative)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match:
                            problem = judge(layer, match.group(1))
                            if problem:
                                found.append(f"{shown}:{number}: {problem}")
                        code = line.split("//")[0]
                        if layer in LIBRARY and CONSOLE.search(code):
                            found.append(f"{shown}:{number}: {layer} writes to a console or stream: "
                                         f"{CONSOLE.search(code).group(0)}")
    return found


def judge(layer, header):
    """What is wrong with `layer` including `header`, or None."""
    if layer is None:
        return f"{header}: the file lies in no layer"
    target = layer_of(header)
    if target is None:
        return f"{layer} includes {header}, which belongs to no layer"
    if target == layer:
        return None
    uses, _ = LAYERS[layer]
    if target not in uses:
        allowed = f"uses only {', '.join(uses)}" if uses else "uses no other layer"
        return f"{layer} includes {header} of {target}, but {layer} {allowed}"
    offered = LAYERS[target][1]
    if header not in offered:
        return f"{layer} includes {header}, internal to {target} (its header: {', '.join(offered)})"
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    found = breaches(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
