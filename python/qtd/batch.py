"""A batch of files packed as qtd pack packs them, for a worker of any
engine (Dask, a process pool, a job array): the names of a tree in the
order of qtd pack -r, the output name of each, and pack_files, which packs
a list of names and returns the JSON records qtd pack --json prints.

    names = list(qtd.tree_names("src"))
    records = qtd.pack_files(names[:1000], "out", base="src")

Names are str or bytes (a name that is not UTF-8 is bytes, or a str with
the surrogates of os.fsdecode); records show them as qtd pack does, with
KEY_hex for a name that is not UTF-8.
"""

import errno
import hashlib
import json
import os
import stat

import qtd
from qtd.files import WholeFile, is_temporary_name, pack_stream

_SUFFIX = b".qtd"


def document_name(name, out_dir=None, replace_extension=False):
    """The output of the input `name`, a relative path, as qtd pack
    --output-dir OUT_DIR names it: OUT_DIR/name with .qtd added to the
    whole name (so that unpack gives it back), or with replace_extension
    the last extension (from a dot after the file name's first byte)
    replaced by .qtd, as --replace-extension does. Beside the input where
    `out_dir` is None. Bytes for bytes, str for str."""
    raw = os.fsencode(name)
    if out_dir is not None:
        out = os.fsencode(out_dir)
        raw = out + raw if out.endswith(b"/") or not out else out + b"/" + raw
    start = raw.rfind(b"/") + 1
    dot = raw.rfind(b".")
    if replace_extension and dot > start:
        raw = raw[:dot]
    raw += _SUFFIX
    return raw if isinstance(name, bytes) else os.fsdecode(raw)


def _has_document_suffix(name):
    return name[-len(_SUFFIX):].lower() == _SUFFIX


def tree_names(root, faults=None):
    """The names below the directory `root` (bytes, relative to it) of the
    files qtd pack -r takes, in its order: each directory's entries in byte
    order of their names, depth first. Regular files but NAME.qtd (in any
    case) and the programs' temporary files; symbolic links too, which
    pack_files leaves out with a record, as qtd pack does. A directory
    below `root` that cannot be read raises OSError, or where `faults` is
    a list, goes there as (name, OSError) and the walk goes on."""
    top = os.fsencode(root)

    def entries(name):
        with os.scandir(os.path.join(top, name) if name else top) as found:
            return sorted(found, key=lambda entry: entry.name, reverse=True)  # taken from the end

    stack = [(b"", entries(b""))]
    while stack:
        below, left = stack[-1]
        if not left:
            stack.pop()
            continue
        entry = left.pop()
        name = below + entry.name
        if is_temporary_name(entry.name):
            continue
        if entry.is_dir(follow_symlinks=False):
            try:
                stack.append((name + b"/", entries(name)))
            except OSError as e:
                if faults is None:
                    raise
                faults.append((name, e))
        elif not _has_document_suffix(entry.name) and (entry.is_symlink() or entry.is_file(follow_symlinks=False)):
            yield name


def _join(base, name):
    """`name` below `base` as qtd shows it: one slash between them."""
    if base is None:
        return name
    base = os.fsencode(base)
    return base + name if not base or base.endswith(b"/") else base + b"/" + name


def _shown(name):
    """A name in a message: UTF-8, U+FFFD for what is not."""
    return os.fsencode(name).decode("utf-8", "replace")


def _add_name(record, key, raw):
    """KEY: the name as UTF-8, U+FFFD for what is not; KEY_hex: its bytes,
    only where it is not UTF-8."""
    try:
        record[key] = raw.decode("utf-8")
    except UnicodeDecodeError:
        record[key] = raw.decode("utf-8", "replace")
        record[key + "_hex"] = raw.hex()


def _record(input_path, output_path, status, input_size=None):
    record = {"schema": 1, "record": "pack"}
    _add_name(record, "input", input_path)
    record["input_size"] = input_size
    _add_name(record, "output", output_path)
    record["status"] = status
    return record


def _ratio(payload, text):
    """compression_ratio as qtd pack rounds it: to 0.001, null for no text."""
    return None if text == 0 else int(payload / text * 1000.0 + 0.5) / 1000.0


class _Hashing:
    """The input file, its bytes going to a SHA-256 as they are read."""

    def __init__(self, file):
        self._file = file
        self.sha256 = hashlib.sha256()

    def readinto(self, buffer):
        got = self._file.readinto(buffer)
        if got:
            self.sha256.update(memoryview(buffer).cast("B")[:got])
        return got


def _packed(input_path, output_path, document, text_sha256):
    with qtd.open(document) as doc:
        record = _record(input_path, output_path, "packed", doc.text_size)
        record.update(file_size=len(document), storage=doc.storage, chunk_count=len(doc.chunks),
                      payload_size=doc.payload_size, text_size=doc.text_size,
                      compression_ratio=_ratio(doc.payload_size, doc.text_size), text_sha256=text_sha256,
                      document_sha256=hashlib.sha256(document).hexdigest())
    return record


def _failed(input_path, output_path, message, input_size=None):
    record = _record(input_path, output_path, "failed", input_size)
    record["error"] = {"offset": None, "field": None, "message": message}
    return record


def _what_lies_at(path):
    """What lies at a skipped output, looked at without following a link:
    its type, its size (a regular file's) and whether it is a sound
    document (None where it cannot be read, or is no regular file)."""
    try:
        info = os.lstat(path)
    except OSError:
        return {"existing": None}
    kind = ("file" if stat.S_ISREG(info.st_mode) else "symbolic link" if stat.S_ISLNK(info.st_mode)
            else "directory" if stat.S_ISDIR(info.st_mode) else "other")
    existing = {"type": kind, "size": info.st_size if kind == "file" else None, "well_formed": None}
    if kind == "file":
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            with os.fdopen(fd, "rb") as file:
                data = file.read(qtd._DOCUMENT_MAX + 1)
            qtd.open(data).close()
            existing["well_formed"] = True
        except qtd.Error:
            existing["well_formed"] = False
        except OSError:
            pass
    return {"existing": existing}


def _make_directories(out_dir, below, base):
    """Makes the directories of `below` under `out_dir`, each missing one
    with at most the bits of its namesake under `base`, as qtd pack
    mirrors a tree."""
    parts = [part for part in below.split(b"/") if part]
    made = os.fsencode(out_dir)
    model = os.fsencode(base) if base is not None else None
    for part in parts:
        made = os.path.join(made, part)
        model = os.path.join(model, part) if model is not None else None
        try:
            bits = stat.S_IMODE(os.stat(model).st_mode) & 0o777 if model is not None else 0o777
        except OSError:
            bits = 0o777
        try:
            os.mkdir(made, bits)
        except FileExistsError:
            pass


def _open_input(path, follow_links):
    """The input file open for reading, with its status, or the reason
    (str) it cannot be read, as qtd pack words it."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow_links else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags)
    except OSError as e:
        return "is a symbolic link" if e.errno == errno.ELOOP else f"cannot read: {os.strerror(e.errno)}"
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        return "is a directory" if stat.S_ISDIR(info.st_mode) else "is not a regular file"
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb", buffering=0), info


def pack_files(names, out_dir, base=None, no_clobber=True, storage=None, metadata=None, replace_extension=False,
               follow_links=False, again=False, fsync=True):
    """Packs each file of `names` (paths below `base`, or as given where it
    is None) to its document under `out_dir`, placed as qtd pack
    --files-from LIST --base BASE --output-dir OUT_DIR places it, under its
    own relative path (document_name; missing directories made), and
    returns the list of their records, those of qtd pack
    --json: "packed" with the document's sizes and the SHA-256 of its text
    and of the document, "skipped" (with what lies
    at the output: "existing", its type, size and soundness) or "failed"
    with an error. Each document is written through WholeFile: whole or absent.

    no_clobber: an output that exists is skipped (else replaced). again:
    this list was begun before by an attempt that did not finish (a worker
    killed midway); an output that is the very document this call would
    make is recorded as packed, as the attempt that made it would have.
    follow_links: a symbolic link is packed as its file (else left out,
    with a skipped record and its reason). storage, metadata: pack()'s;
    DOCNAME and DATE default to the file's name and modification time.
    A name that would place its output outside `out_dir` (absolute, or
    with a .. part) fails, and so does a second name of the list whose
    output is that of an earlier one."""
    if out_dir is None:
        out_dir = base
    elif names:
        os.makedirs(out_dir, exist_ok=True)
    records = []
    taken = {}
    for name in names:
        raw = os.fsencode(name)
        input_path = _join(base, raw)
        output_path = document_name(raw, out_dir, replace_extension)
        if raw.startswith(b"/") or b".." in raw.split(b"/"):
            records.append(_failed(input_path, output_path, f"its output would lie outside {_shown(out_dir)}"))
            continue
        if output_path in taken:
            records.append(_failed(input_path, output_path,
                                   f"its output {_shown(output_path)} is the output of {taken[output_path]} "
                                   "too; " + ("without replace_extension they are kept apart" if replace_extension
                                             else "one of them needs a run of its own")))
            continue
        taken[output_path] = _shown(input_path)
        if not follow_links and os.path.islink(input_path):
            record = _record(input_path, output_path, "skipped")
            record["reason"] = "is a symbolic link, left out; follow_links=True takes it"
            records.append(record)
            continue
        records.append(_pack_one(input_path, output_path, raw, out_dir, base, storage, metadata, no_clobber,
                                 follow_links, again, fsync))
    return records


def _pack_one(input_path, output_path, below, out_dir, base, storage, metadata, no_clobber, follow_links, again,
              fsync):
    exists = os.path.lexists(output_path)
    if exists and no_clobber and not again:
        return dict(_record(input_path, output_path, "skipped"), **_what_lies_at(output_path))
    opened = _open_input(input_path, follow_links)
    if isinstance(opened, str):
        return _failed(input_path, output_path, opened)
    file, info = opened
    with file:
        if exists and os.path.samestat(info, os.lstat(output_path)):
            return _failed(input_path, output_path, f"its output {_shown(output_path)} is the input itself")
        hashing = _Hashing(file)
        try:
            document = pack_stream(hashing, storage=storage, metadata=metadata, name=input_path,
                                   mtime=info.st_mtime_ns // 1000000000)
        except qtd.Error as e:
            return _failed(input_path, output_path, e.message, file.tell())
        except OSError as e:
            return _failed(input_path, output_path, f"cannot read: {os.strerror(e.errno)}", file.tell())
    if exists and no_clobber:
        # A later attempt: the document an earlier one made is this one's.
        skipped = _what_lies_at(output_path)
        if (skipped["existing"] or {}).get("size") == len(document) and _same_bytes(output_path, document):
            return _packed(input_path, output_path, document, hashing.sha256.hexdigest())
        return dict(_record(input_path, output_path, "skipped"), **skipped)
    if out_dir is not None:
        _make_directories(out_dir, os.path.dirname(below), base)
    try:
        with WholeFile(output_path, replace=not no_clobber, mode=stat.S_IMODE(info.st_mode) & 0o777,
                       group=info.st_gid, fsync=fsync) as out:
            out.write(document)
    except FileExistsError:
        # Put there meanwhile by someone else: never replaced.
        return dict(_record(input_path, output_path, "skipped"), **_what_lies_at(output_path))
    except OSError as e:
        return _failed(input_path, output_path, f"{_shown(output_path)}: cannot write: {os.strerror(e.errno)}",
                       info.st_size)
    return _packed(input_path, output_path, document, hashing.sha256.hexdigest())


def _same_bytes(path, document):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    with os.fdopen(fd, "rb") as file:
        return file.read(len(document) + 1) == document


def summary(records, shard=None):
    """The summary record that ends a run's records: `shard` ("K/N" or
    None) and the count of inputs and of each status."""
    counts = {status: sum(1 for record in records if record.get("status") == status)
              for status in ("packed", "skipped", "failed")}
    return {"schema": 1, "record": "summary", "command": "pack", "shard": shard, "inputs": len(records), **counts}


def json_line(record):
    """A record as the line qtd --json prints (without its newline)."""
    return json.dumps(record, ensure_ascii=False, separators=(",", ":"))
