"""The calls a worker needs: pack_stream, WholeFile, document_name and
pack_files, held to what qtd pack (QTD_BIN) makes of the same files."""
import io
import os
import signal
import subprocess
import sys

import pytest

import qtd
from trees import LEFT_OUT, check_schema, files_below, make_tree, moved, qtd_pack

POEM = b"the cat sat on the mat, the cat sat on the hat\n" * 40


class Trickle:
    """A stream with read(n) alone that gives at most 7 bytes a call."""

    def __init__(self, data):
        self.data = data

    def read(self, n):
        piece, self.data = self.data[:min(n, 7)], self.data[min(n, 7):]
        return piece


def test_pack_stream_makes_the_document_of_qtd_pack_from_any_reader(tmp_path):
    (tmp_path / "poem.txt").write_bytes(POEM)
    os.utime(tmp_path / "poem.txt", (1700000000, 1700000000))
    qtd_pack("--storage", "auto", "poem.txt", cwd=tmp_path)
    expected = (tmp_path / "poem.txt.qtd").read_bytes()
    with open(tmp_path / "poem.txt", "rb") as buffered, open(tmp_path / "poem.txt", "rb", buffering=0) as raw:
        for stream in (buffered, raw, io.BytesIO(POEM), Trickle(POEM)):
            assert qtd.pack_stream(stream, storage="Auto", name="dir/poem.txt", mtime=1700000000) == expected


def test_pack_stream_gives_back_what_the_reader_raises():
    class Broken:
        def read(self, n):
            raise ConnectionResetError("the store went away")

    with pytest.raises(ConnectionResetError, match="the store went away"):
        qtd.pack_stream(Broken())
    with pytest.raises(TypeError, match="binary mode"):
        qtd.pack_stream(io.StringIO("text"))


def test_whole_file_never_replaces_unless_asked(tmp_path):
    target = tmp_path / "doc.qtd"
    qtd.write_whole(target, b"first", mode=0o640)
    assert target.read_bytes() == b"first" and target.stat().st_mode & 0o777 == 0o640
    with pytest.raises(FileExistsError):
        qtd.write_whole(target, b"second")
    # A link at the name is refused as it is, never followed.
    (tmp_path / "link.qtd").symlink_to("elsewhere")
    with pytest.raises(FileExistsError):
        qtd.write_whole(tmp_path / "link.qtd", b"x")
    assert not (tmp_path / "elsewhere").exists()
    qtd.write_whole(str(target), bytearray(b"second"), replace=True)
    assert target.read_bytes() == b"second"
    with pytest.raises(RuntimeError):
        with qtd.WholeFile(target, replace=True) as out:
            out.write(b"half")
            raise RuntimeError("stopped")
    assert target.read_bytes() == b"second"
    assert sorted(os.listdir(tmp_path)) == ["doc.qtd", "link.qtd"]


def test_a_writer_killed_midway_leaves_only_a_temporary_file_that_no_batch_takes(tmp_path):
    code = ("import os, signal, qtd\n"
            "with qtd.WholeFile('doc.txt') as out:\n"
            "    out.write(b'half of it')\n"
            "    os.kill(os.getpid(), signal.SIGKILL)\n")
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path)
    assert run.returncode == -signal.SIGKILL
    left = os.listdir(tmp_path)
    assert len(left) == 1 and left[0].startswith(".qtdpack-") and qtd.files.is_temporary_name(left[0])
    assert qtd_pack("-r", ".", cwd=tmp_path) == []


def test_document_names_are_those_of_qtd_pack(tmp_path):
    made = make_tree(tmp_path / "src")
    names = list(qtd.tree_names(tmp_path / "src"))  # in qtd pack -r's order, checked below
    assert sorted(names) == sorted(made)
    # qtd pack -r puts the tree under its own name, src.
    for out, short in (("out/", []), ("short", ["--replace-extension"])):
        records = qtd_pack("-r", "src", "--output-dir", out, *short, cwd=tmp_path)
        inputs = [bytes.fromhex(r["input_hex"]) if "input_hex" in r else r["input"].encode() for r in records]
        outputs = [bytes.fromhex(r["output_hex"]) if "output_hex" in r else r["output"].encode() for r in records]
        assert inputs == [b"src/" + name for name in names]
        under = os.path.join(out, "src")
        assert [qtd.document_name(name, under, replace_extension=bool(short)) for name in names] == outputs
        assert [qtd.document_name(name.decode("utf-8", "surrogateescape"), under, replace_extension=bool(short))
                for name in names] == [os.fsdecode(output) for output in outputs]
    assert qtd.document_name("a/b.c/d.txt") == "a/b.c/d.txt.qtd"
    assert qtd.document_name("a/b.c/d.txt", replace_extension=True) == "a/b.c/d.qtd"


def test_pack_files_makes_the_documents_and_records_of_qtd_pack(tmp_path, monkeypatch):
    make_tree(tmp_path / "src")
    names = list(qtd.tree_names(tmp_path / "src"))
    os.chmod(tmp_path / "src" / "x.", 0o600)
    expected = qtd_pack("-r", "src", "--output-dir", "expected", cwd=tmp_path)
    monkeypatch.chdir(tmp_path)
    records = qtd.pack_files(names, "out", base="src")
    assert records == moved(expected, "expected/src", "out")
    assert files_below(tmp_path / "out") == files_below(tmp_path / "expected" / "src")
    check_schema(records)
    # Again with -n: every output skipped, and what lies there told.
    again = qtd.pack_files(names, "out", base="src")
    skipped = qtd_pack("-r", "-n", "src", "--output-dir", "expected", cwd=tmp_path)
    for mine, theirs, made in zip(again, moved(skipped, "expected/src", "out"), records):
        assert {key: mine[key] for key in theirs} == theirs
        assert set(mine) - set(theirs) <= {"existing"}
        assert mine["existing"] == {"type": "file", "size": made["file_size"], "well_formed": True}
    check_schema(again)


def test_pack_files_after_an_attempt_that_did_not_finish(tmp_path, monkeypatch):
    names = make_tree(tmp_path / "src")[:4]
    monkeypatch.chdir(tmp_path)
    first = qtd.pack_files(names[:2], "out", base="src")
    (tmp_path / "out" / "a").mkdir(exist_ok=True)
    (tmp_path / "out" / "a" / "README.qtd").write_bytes(b"not a document")  # names[1]'s, made by someone else
    records = qtd.pack_files(names, "out", base="src", again=True)
    assert records[0] == first[0]  # the very document: packed, as the first attempt said
    assert (records[1]["status"], records[1]["existing"]) == ("skipped", {"type": "file", "size": 14,
                                                                          "well_formed": False})
    assert [record["status"] for record in records[2:]] == ["packed", "packed"]
    assert (tmp_path / "out" / "a" / "README.qtd").read_bytes() == b"not a document"
    # Without again, an output that exists is skipped whatever it holds.
    assert [record["status"] for record in qtd.pack_files(names, "out", base="src")] == ["skipped"] * 4


def test_pack_files_failures(tmp_path, monkeypatch):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_bytes(b"a")
    (tmp_path / "src" / "a.md").write_bytes(b"b")
    (tmp_path / "src" / "dir").mkdir()
    (tmp_path / "src" / "link").symlink_to("a.txt")
    monkeypatch.chdir(tmp_path)
    records = qtd.pack_files([b"missing", "a.txt", "a.md", "../a.txt", "/etc/passwd", "dir", "link"], "out",
                             base="src", replace_extension=True)
    reasons = [record.get("error", {}).get("message") or record.get("reason") for record in records]
    assert [record["status"] for record in records] == ["failed", "packed", "failed", "failed", "failed", "failed",
                                                        "skipped"]
    assert reasons == ["cannot read: No such file or directory", None,
                       "its output out/a.qtd is the output of src/a.txt too; without replace_extension they are kept "
                       "apart",
                       "its output would lie outside out", "its output would lie outside out", "is a directory",
                       "is a symbolic link, left out; follow_links=True takes it"]
    (theirs,) = qtd_pack("src/missing", cwd=tmp_path, status=3)
    assert records[0]["error"] == theirs["error"]
    check_schema(records)
    assert sorted(os.listdir(tmp_path / "out")) == ["a.qtd"]
    assert qtd.pack_files(["link"], "out2", base="src", follow_links=True)[0]["status"] == "packed"
