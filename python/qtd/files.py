"""Documents made from file-like objects, and files written whole or not at
all.

    with source.open("rb") as text:          # any object with read(n)
        document = qtd.pack_stream(text, name="notes.txt", mtime=1700000000)
    qtd.write_whole("out/notes.qtd", document)  # FileExistsError if it exists

A file written through WholeFile lies at its name complete or not at all:
its bytes go to a temporary file in the destination's directory, named as
qtd pack names its own (.qtdpack-PID-N.tmp, which no batch takes as an
input), flushed to the disk and then linked to the name, which refuses a
name that exists (replace=True renames over it instead). A process killed
midway leaves at most that temporary file.
"""

import ctypes
import errno
import itertools
import os

import qtd

_TEMPORARY_PREFIX = ".qtdpack-"
_TEMPORARY_SUFFIX = ".tmp"
_sequence = itertools.count()


def pack_stream(file, storage=None, metadata=None, threads=1, name=None, mtime=None):
    """The document qtd pack makes of the text read from `file`, an object
    with readinto(buffer) or read(n) that gives bytes (a file opened "rb",
    a socket's or an object store's stream), piece by piece as the coder
    takes it; the arguments are pack()'s. An exception of `file` comes
    back unchanged; a read that gives anything but bytes raises TypeError."""
    request, _hold = qtd._request(storage, metadata, threads, name, mtime)
    readinto = getattr(file, "readinto", None)
    raised = []

    def read(_context, buffer, capacity):
        try:
            if readinto is not None:
                got = readinto((ctypes.c_ubyte * capacity).from_address(buffer))
                if got is None:
                    raise BlockingIOError(errno.EAGAIN, "the stream has no bytes ready")
                return got
            piece = file.read(capacity)
            if not isinstance(piece, (bytes, bytearray)):
                raise TypeError(f"read() gave {type(piece).__name__}, not bytes: open the file in binary mode")
            size = min(len(piece), capacity)
            ctypes.memmove(buffer, bytes(piece[:size]), size)
            return size
        except BaseException as e:  # raised again once the call returns
            raised.append(e)
            return -1

    function = qtd._READ(read)
    document = ctypes.c_void_p()
    size = ctypes.c_size_t()
    status = qtd._pack_build(function, None, ctypes.byref(request), ctypes.byref(document), ctypes.byref(size), None)
    if raised:
        raise raised[0]
    qtd._check(status)
    return qtd._take(document, size)


def is_temporary_name(name):
    """Whether the file name (str or bytes) is one of the temporary files
    of WholeFile or qtd pack: .qtdpack-DIGITS-DIGITS.tmp."""
    name = os.fsdecode(name)
    if not (name.startswith(_TEMPORARY_PREFIX) and name.endswith(_TEMPORARY_SUFFIX)):
        return False
    middle = name[len(_TEMPORARY_PREFIX):len(name) - len(_TEMPORARY_SUFFIX)].split("-")
    return len(middle) == 2 and all(part.isascii() and part.isdigit() for part in middle)


_libc = None


def _rename_no_replace(old, new):
    """renameat2 with RENAME_NOREPLACE, for a file system without hard
    links; OSError where the system has neither."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    rename = getattr(_libc, "renameat2", None)
    if rename is None:
        raise OSError(errno.ENOSYS, "neither a hard link nor renameat2 can put the file in place", new)
    at_cwd, no_replace = -100, 1
    if rename(at_cwd, os.fsencode(old), at_cwd, os.fsencode(new), no_replace) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), new)


class WholeFile:
    """A file that appears at `path` whole or not at all, written like a
    binary file in a with block:

        with qtd.WholeFile(path) as out:
            out.write(document)

    The bytes go to a temporary file beside `path`, which the block's end
    flushes (to the disk as well, unless fsync=False) and links to `path`;
    FileExistsError when something lies there already (a link included),
    unless replace=True, which renames over it. An exception in the block,
    or a failure to write, removes the temporary file and leaves `path` as
    it was. `mode`: the file's permission bits exactly (default: 0o666
    less the umask); `group`: the group those bits are meant for, whose
    bits are dropped where the file gets another group (a set-group-ID
    directory), as qtd pack does for the input's group."""

    def __init__(self, path, replace=False, mode=None, group=None, fsync=True):
        self.path = path
        self.replace = replace
        self.mode = mode
        self.group = group
        self.fsync = fsync
        directory = os.path.dirname(path)
        self._directory = directory
        self._fd = -1
        self.temporary = None

    def _open_temporary(self):
        for _ in range(100):
            name = f"{_TEMPORARY_PREFIX}{os.getpid()}-{next(_sequence) % 1000000}{_TEMPORARY_SUFFIX}"
            temporary = os.path.join(self._directory, os.fsencode(name) if isinstance(self.path, bytes) else name)
            try:
                self._fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                   0o666 if self.mode is None else self.mode & 0o666)
            except FileExistsError:
                continue
            self.temporary = temporary
            return
        raise FileExistsError(errno.EEXIST, "no free temporary name", self._directory or ".")

    def __enter__(self):
        self._open_temporary()
        return self

    def write(self, data):
        """Writes all of the bytes-like `data`; returns its length."""
        with memoryview(data) as view, view.cast("B") as flat:
            done = 0
            while done < len(flat):
                done += os.write(self._fd, flat[done:])
        return done

    def _commit(self):
        if self.mode is not None:
            bits = self.mode & 0o777
            if self.group is not None and os.fstat(self._fd).st_gid != self.group:
                bits &= ~0o070
            os.fchmod(self._fd, bits)
        if self.fsync:
            os.fsync(self._fd)
        os.close(self._fd)
        self._fd = -1
        if self.replace:
            os.rename(self.temporary, self.path)
            self.temporary = None
        else:
            try:
                os.link(self.temporary, self.path, follow_symlinks=False)
            except OSError as e:
                if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK):
                    raise
                _rename_no_replace(self.temporary, self.path)
                self.temporary = None
        if self.fsync:
            directory = os.open(self._directory or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                os.fsync(directory)
            finally:
                os.close(directory)

    def _clean(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:
                pass
            self.temporary = None

    def __exit__(self, kind, _value, _trace):
        try:
            if kind is None:
                self._commit()
        finally:
            self._clean()


def write_whole(path, data, replace=False, mode=None, group=None, fsync=True):
    """Writes the bytes-like `data` to `path` through WholeFile (whose
    arguments these are): the file is there whole, or was never made."""
    with WholeFile(path, replace=replace, mode=mode, group=group, fsync=fsync) as out:
        out.write(data)
