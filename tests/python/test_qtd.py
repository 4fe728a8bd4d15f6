"""The Python module against the built libqtd: expectations worked out by
hand or made by the programs qtdpack and qtd (QTDPACK_BIN, QTD_BIN)."""
import gc
import io
import os
import subprocess

import pytest

import qtd

# "ab": 'a', 'b' and END_CODE (257), 9 bits each, least significant bit first.
AB_STREAM = b"\x61\xC4\x04\x04"
POEM = b"the cat sat on the mat, the cat sat on the hat\n"
DEFAULTS = {"VERSION": "0.1 ALPHA", "MODE": "LZW", "DOCNAME": "DUMMY_DOCNAME", "AUTHOR": "DUMMY_AUTHOR",
            "PUBLISHER": "DUMMY_PUBLISHER", "DATE": "199905051010"}
NAMES = ["VERSION", "MODE", "DOCNAME", "AUTHOR", "PUBLISHER", "DATE", "SIZEUNPACK", "CONTENT"]


def run(program, *args, cwd, env=None):
    subprocess.run([os.environ[program], *args], cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview, lambda b: memoryview(bytearray(b))])
def test_streams_from_any_bytes_like(make):
    assert qtd.compress(make(b"ab")) == AB_STREAM
    assert qtd.decompress(make(AB_STREAM)) == b"ab"
    assert qtd.decompress(qtd.compress(make(POEM * 50)), threads=4) == POEM * 50
    assert qtd.compress(b"") == b"\x01\x01"  # END_CODE alone: 257 in 9 bits
    pieces = []
    assert qtd.decompress_into(make(AB_STREAM), pieces.append) == 2
    assert b"".join(pieces) == b"ab"


def test_stream_failures_carry_status_and_message():
    cases = [(AB_STREAM[:1], qtd.STATUS_TRUNCATED, "LZW stream ends without END_CODE"),
             (b"\xff\xff\xff\xff", qtd.STATUS_CORRUPT, "LZW stream holds an impossible code")]
    for stream, status, message in cases:
        with pytest.raises(qtd.Error) as caught:
            qtd.decompress(stream)
        assert (caught.value.status, caught.value.message, str(caught.value)) == (status, message, message)
    with pytest.raises(qtd.Error) as caught:
        qtd.decompress(AB_STREAM, max_size=1)
    assert caught.value.status == qtd.STATUS_LIMIT


def test_an_exception_of_the_writer_comes_back():
    def refuse(_block):
        raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        qtd.decompress_into(AB_STREAM, refuse)


def test_pack_with_the_built_in_values_writes_the_bytes_of_qtdpack(tmp_path, monkeypatch):
    (tmp_path / "poem.txt").write_bytes(POEM)
    run("QTDPACK_BIN", "C", "poem.txt", "lzw.qtd", cwd=tmp_path)
    run("QTDPACK_BIN", "CT", "poem.txt", "text.qtd", cwd=tmp_path)
    built_in = {"DATE": "199905051010"}
    assert qtd.pack(POEM, metadata=built_in) == (tmp_path / "lzw.qtd").read_bytes()
    assert qtd.pack(bytearray(POEM), storage="TEXT", metadata=built_in) == (tmp_path / "text.qtd").read_bytes()
    assert qtd.pack(POEM.decode(), storage="Lzw", metadata=built_in) == (tmp_path / "lzw.qtd").read_bytes()
    # qtd pack's defaults otherwise: DATE from SOURCE_DATE_EPOCH, the time
    # given, or now; DOCNAME from the name given.
    monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    with qtd.open(qtd.pack(POEM, name="dir/poem.txt", mtime=86400)) as doc:
        assert (doc.values["DOCNAME"], doc.values["DATE"]) == ("poem", "197001020000")
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "")  # empty: unset, as qtd pack takes it
    with qtd.open(qtd.pack(POEM, mtime=0)) as doc:
        assert doc.values["DATE"] == "197001010000"
    monkeypatch.delenv("SOURCE_DATE_EPOCH")
    with qtd.open(qtd.pack(POEM)) as doc:
        assert qtd.date_valid(doc.values["DATE"]) and doc.values["DATE"] != "199905051010"


def test_pack_refuses_what_qtd_pack_refuses():
    """The value rules are the library's: every fault at once."""
    with pytest.raises(qtd.Error) as caught:
        qtd.pack(b"x", metadata={"AUTHOR": "a\tb", "DATE": "hello", "PUBLISHER": "p" * 21})
    assert caught.value.status == qtd.STATUS_VALUE_INVALID
    assert [part.split(":")[0] for part in caught.value.message.split("; ")] == ["AUTHOR", "DATE", "PUBLISHER"]
    assert qtd.storage_choices() == ["lzw", "text", "auto"]
    with pytest.raises(qtd.Error):
        qtd.pack(b"x", storage="zip")


def test_pack_file_writes_the_bytes_of_qtd_pack(tmp_path, monkeypatch):
    path = tmp_path / "a rather long file name.txt"
    path.write_bytes(POEM)
    os.utime(path, (1700000000, 1700000000))
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    run("QTD_BIN", "pack", "-o", "mtime.qtd", path.name, cwd=tmp_path, env=env)
    run("QTD_BIN", "pack", "--text", "--author", "Me", "-o", "epoch.qtd", path.name, cwd=tmp_path,
        env=dict(env, SOURCE_DATE_EPOCH="86400"))
    assert qtd.pack_file(path) == (tmp_path / "mtime.qtd").read_bytes()
    run("QTD_BIN", "pack", "--storage", "auto", "-o", "auto.qtd", path.name, cwd=tmp_path, env=env)
    assert qtd.pack_file(path, storage="AUTO") == (tmp_path / "auto.qtd").read_bytes()
    with qtd.open(qtd.pack_file(path)) as doc:
        assert (doc.values["DOCNAME"], doc.values["DATE"]) == ("a rather long file n", "202311142213")
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "86400")
    assert qtd.pack_file(str(path), storage="TEXT", metadata={"AUTHOR": "Me"}) == \
        (tmp_path / "epoch.qtd").read_bytes()
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "yesterday")
    with pytest.raises(qtd.Error) as caught:
        qtd.pack_file(path)
    assert caught.value.status == qtd.STATUS_VALUE_INVALID


def test_pack_refuses_values_it_cannot_store():
    cases = [({"AUTHOR": "x" * 21}, qtd.STATUS_VALUE_TOO_LONG),
             ({"MODE": "TEXT"}, qtd.STATUS_NOT_SETTABLE),
             ({"TITLE": "x"}, qtd.STATUS_NOT_SETTABLE)]
    for metadata, status in cases:
        with pytest.raises(qtd.Error) as caught:
            qtd.pack(POEM, metadata=metadata)
        assert caught.value.status == status
    with pytest.raises(qtd.Error) as caught:
        qtd.pack(POEM, storage="ZIP")
    assert caught.value.status == qtd.STATUS_INVALID_ARGUMENT


@pytest.mark.parametrize("call, error", [
    # the library reads a text up to its first NUL byte, which would cut it short
    (lambda: qtd.pack(POEM, metadata={"DOCNAME": "Po\x00em"}), ValueError),
    (lambda: qtd.pack(POEM, metadata={"DOCNAME\x00": "Poem"}), ValueError),
    (lambda: qtd.date_valid("202402291200\x00x"), ValueError),
    (lambda: qtd.date_from_epoch("0\x00x"), ValueError),
    (lambda: qtd.docname_from_path("notes\x00.txt"), ValueError),
    # a number is no text: bytes(n) would be n zero bytes
    (lambda: qtd.pack(POEM, metadata={"DATE": 202612221200}), TypeError),
    (lambda: qtd.pack(POEM, metadata={"AUTHOR": 7}), TypeError),
    (lambda: qtd.date_from_epoch(86400), TypeError),
    # numbers beyond what the library's integers hold, and sizes below zero
    (lambda: qtd.date_from_time(2**64 + 86400), OverflowError),
    (lambda: qtd.decompress(AB_STREAM, max_size=-1), ValueError),
])
def test_arguments_the_library_cannot_take_as_given_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_open_gives_fields_values_chunks_and_text():
    metadata = {"DOCNAME": "Poem", "AUTHOR": "A. Writer", "DATE": "202612221200"}
    with qtd.open(qtd.pack(POEM, metadata=metadata)) as doc:
        assert (doc.demo, doc.storage, doc.table_name, doc.secondary_key) == (False, "LZW", "QUINTAR_DOCUMENT", 255)
        assert doc.fields == [qtd.Field(i, name, 2) for i, name in enumerate(NAMES)]
        assert doc.values == dict(DEFAULTS, **metadata, SIZEUNPACK="47")
        assert list(doc.values) == NAMES[:7]
        assert doc.text_size == 47 and doc.text() == POEM and doc.text(threads=3) == POEM
        [chunk] = doc.chunks
        assert (chunk.length, chunk.id, chunk.type) == (doc.payload_size, 7, 2)
        out = io.BytesIO()
        assert doc.text_into(out.write) == 47 and out.getvalue() == POEM
    # 140000 bytes stored as they are: two full chunks and the rest.
    text = bytes(range(256)) * 546 + b"x" * 224
    with qtd.open(bytearray(qtd.pack(text, storage="TEXT"))) as doc:
        assert [c.length for c in doc.chunks] == [65535, 65535, 8930]
        assert doc.text() == text
        with pytest.raises(qtd.Error) as caught:
            doc.text(max_size=139999)
        assert caught.value.status == qtd.STATUS_LIMIT


def test_open_file_and_the_demonstration_document(tmp_path):
    run("QTDPACK_BIN", "demo", "a", "b", cwd=tmp_path)
    doc = qtd.open_file(tmp_path / "DUMMY.QTD")
    assert (doc.demo, doc.storage, doc.values) == (True, None, {})
    doc.close()
    with pytest.raises(ValueError):
        doc.text()


def test_open_file_refuses_a_file_larger_than_any_document_unread(tmp_path):
    # QTD_DOCUMENT_MAX: 403 head bytes, 248 chunk heads of 6, the largest
    # payload (248 * 65535 - 1) and the closing zero byte.
    oversized = tmp_path / "oversized.qtd"
    with open(oversized, "wb") as out:
        out.truncate(403 + 6 * 248 + 248 * 65535 - 1 + 1 + 1)
    for path in (oversized, "/dev/zero"):
        with pytest.raises(qtd.Error) as caught:
            qtd.open_file(path)
        assert (caught.value.status, caught.value.message) == \
            (qtd.STATUS_MALFORMED, "not a well-formed document: larger than any document")


def test_malformed_documents_say_where():
    with pytest.raises(qtd.Error) as caught:
        qtd.open(b"not a document")
    assert caught.value.status == qtd.STATUS_MALFORMED
    assert caught.value.message == \
        "not a well-formed document: offset 0: file of 14 bytes is shorter than its header"


def test_tables_and_defaults_of_the_library():
    assert [f.name for f in qtd.fields()] == NAMES
    assert [f.name for f in qtd.fields() if f.settable] == ["DOCNAME", "AUTHOR", "PUBLISHER", "DATE"]
    assert {f.name: f.default for f in qtd.fields()}["AUTHOR"] == "DUMMY_AUTHOR"
    assert qtd.storage_modes() == ["TEXT", "LZW"]
    assert qtd.docname_from_path("/some/dir/notes.tar.gz") == "notes.tar"
    assert qtd.date_from_time(1700000000) == "202311142213"
    assert qtd.date_from_epoch("0") == "197001010000"
    assert (qtd.date_valid("202402291200"), qtd.date_valid("202302291200")) == (True, False)
    assert qtd.version().split(".")[0] == "3" and qtd.available_threads() >= 1


@pytest.mark.parametrize("call, data", [
    (qtd.compress, POEM),
    (qtd.decompress, AB_STREAM),
    (qtd.decompress, b"\xff\xff\xff\xff"),  # a damaged stream: the call raises
    (lambda b: qtd.decompress_into(b, [].append), AB_STREAM),
    (qtd.pack, POEM),
    (qtd.open, qtd.pack(POEM)),
    (qtd.open, b"not a document"),
], ids=["compress", "decompress", "decompress-fails", "decompress_into", "pack", "open", "open-fails"])
def test_a_buffer_is_released_when_the_call_returns(call, data):
    # Without the cyclic collector: a buffer still exported cannot be resized.
    gc.disable()
    try:
        buffer = bytearray(data)
        try:
            call(buffer)
        except qtd.Error:
            pass
        buffer.extend(b"x")
    finally:
        gc.enable()


def test_an_open_document_reads_its_own_copy_of_a_buffer():
    buffer = bytearray(qtd.pack(POEM, storage="TEXT"))
    with qtd.open(buffer) as doc:
        buffer[:] = bytes(len(buffer))
        del buffer[100:]
        assert doc.text() == POEM and doc.values["SIZEUNPACK"] == "47"


def test_texts_are_limited_by_default(tmp_path):
    # One byte past the default limit: a sparse file, an LZW document of
    # about 200 KB, read piece by piece.
    zeros = tmp_path / "zeros"
    with open(zeros, "wb") as out:
        out.truncate(256 * 1024 * 1024 + 1)
    document = qtd.pack_file(zeros)
    with qtd.open(document) as doc:
        stream = b"".join(document[c.offset:c.offset + c.length] for c in doc.chunks)
        for call in (doc.text, lambda: qtd.decompress(stream)):
            with pytest.raises(qtd.Error) as caught:
                call()
            assert caught.value.status == qtd.STATUS_LIMIT
        assert doc.text_into(lambda block: None) == 256 * 1024 * 1024 + 1
    assert qtd.DEFAULT_MAX_SIZE == 256 * 1024 * 1024


@pytest.mark.parametrize("number", [True, 3.7, "3"])
def test_thread_counts_and_limits_are_ints(number):
    document = qtd.pack(POEM)
    with qtd.open(document) as doc:
        calls = [lambda: qtd.decompress(AB_STREAM, threads=number),
                 lambda: qtd.decompress(AB_STREAM, max_size=number),
                 lambda: qtd.decompress_into(AB_STREAM, [].append, threads=number),
                 lambda: qtd.pack(POEM, threads=number),
                 lambda: doc.text(threads=number),
                 lambda: doc.text(max_size=number),
                 lambda: doc.text_into([].append, threads=number)]
        for call in calls:
            with pytest.raises(TypeError, match="must be an int"):
                call()
