"""QTD documents and their LZW codec, over libqtd.

    import qtd
    document = qtd.pack(b"some text", metadata={"DOCNAME": "Notes", "DATE": "202612221200"})
    with qtd.open(document) as doc:
        print(doc.values["DOCNAME"], doc.storage, [c.length for c in doc.chunks])
        assert doc.text() == b"some text"
    assert qtd.decompress(qtd.compress(b"ab")) == b"ab"

Every failure of the library raises qtd.Error, which carries the library's
status (an int, one of the STATUS_ names here) and its message; an argument
it cannot take as given (a text with a NUL byte, a number for a text, a
number its C type does not hold) raises ValueError, TypeError or
OverflowError before any call; a thread count or size that is not an int
(a bool, float or str) raises TypeError. Inputs may be bytes or any object
with the buffer protocol; bytes and writable buffers (bytearray, memoryview,
mmap) are handed to the library without a copy, and a buffer is released
when the call returns, so that it may be resized at once. qtd.open keeps a
copy of any input but bytes, which cannot change under the document.

Every call that allocates a text (decompress, Document.text) refuses one
longer than `max_size` bytes, DEFAULT_MAX_SIZE (256 MiB) unless given; None
lifts the limit. decompress_into and Document.text_into hand the text over
block by block and need none.

The shared library is found in this order: the file named by the
environment variable QTD_LIBRARY; the library installed beside this module
(by pip); the library of the prefix this module is installed in (by CMake);
the system's loader (libqtd.so.3). Where none loads, importing qtd raises
ImportError, which says to set QTD_LIBRARY.

`from qtd import *` takes the names of __all__, which shadow no built-in
name: qtd.open stays qtd.open.
"""

import builtins
import ctypes
import operator
import os

__all__ = [
    "Error", "Document", "Field", "Chunk", "FieldDescriptor", "DEFAULT_MAX_SIZE",
    "version", "available_threads", "fields", "storage_modes", "storage_choices",
    "compress", "decompress", "decompress_into",
    "pack", "pack_file", "docname_from_path", "date_from_time", "date_from_epoch", "date_valid",
    "open_file",
]

_SONAME = "libqtd.so.3"
# The library's directory relative to this file's, filled in where the
# module is installed.
_LIBDIR_FROM_HERE = "@QTD_LIBDIR_FROM_PYTHON@"


def _load():
    named = os.environ.get("QTD_LIBRARY")
    if named:
        try:
            return ctypes.CDLL(named)
        except OSError as e:
            raise ImportError(f"qtd: cannot load the library that QTD_LIBRARY names: {e}; "
                              f"set QTD_LIBRARY to the path of {_SONAME}") from None
    here = os.path.dirname(os.path.abspath(__file__))
    places = [here]
    if not _LIBDIR_FROM_HERE.startswith("@"):
        places.append(os.path.normpath(os.path.join(here, _LIBDIR_FROM_HERE)))
    for place in places:
        path = os.path.join(place, _SONAME)
        if os.path.exists(path):
            try:
                return ctypes.CDLL(path)
            except OSError as e:
                raise ImportError(f"qtd: cannot load {path}: {e}; set QTD_LIBRARY to the path of a "
                                  f"{_SONAME} that loads") from None
    try:
        return ctypes.CDLL(_SONAME)
    except OSError as e:
        raise ImportError(f"qtd: cannot find {_SONAME} (not in {' nor '.join(places)}, and the system's "
                          f"loader says: {e}); set QTD_LIBRARY to its path") from None


_lib = _load()

STATUS_OK = 0
STATUS_TRUNCATED = 1
STATUS_CORRUPT = 2
STATUS_OVERFLOW = 3
STATUS_OUTPUT = 4
STATUS_NO_MEMORY = 5
STATUS_BUFFER_TOO_SMALL = 6
STATUS_TOO_LARGE = 7
STATUS_VALUE_TOO_LONG = 8
STATUS_MALFORMED = 9
STATUS_SIZE_MISMATCH = 10
STATUS_INVALID_ARGUMENT = 11
STATUS_INPUT = 12
STATUS_NOT_SETTABLE = 13
STATUS_LIMIT = 14
STATUS_VALUE_INVALID = 15

_SIZE_MAX = ctypes.c_size_t(-1).value
_VALUE_MAX = 20
_DATE_SIZE = 13
_DOCUMENT_MAX = 16254571  # QTD_DOCUMENT_MAX: no document is longer
# The default limit of the calls that allocate a text. A document's LZW
# payload may stand for a text 1,365 times longer (a 16 MB document for
# 22 GB); 256 MiB is sixteen times the longest text stored as it is.
DEFAULT_MAX_SIZE = 256 * 1024 * 1024


class _Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("threads", ctypes.c_uint)]


class _Value(ctypes.Structure):
    _fields_ = [("field", ctypes.c_char_p), ("text", ctypes.c_char_p)]


class _Request(ctypes.Structure):
    # qtd_pack_request: what qtd pack makes of a text.
    _fields_ = [("size", ctypes.c_size_t), ("storage", ctypes.c_int), ("values", ctypes.POINTER(_Value)),
                ("value_count", ctypes.c_size_t), ("file_name", ctypes.c_char_p), ("has_file_time", ctypes.c_int),
                ("file_time", ctypes.c_int64), ("source_date_epoch", ctypes.c_char_p), ("threads", ctypes.c_uint)]


class _Fault(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("part", ctypes.c_int), ("value", ctypes.c_size_t)]


class _Info(ctypes.Structure):
    _fields_ = [
        ("demo", ctypes.c_int),
        ("storage", ctypes.c_int),
        ("table_name", ctypes.c_char * _VALUE_MAX),
        ("field_count", ctypes.c_size_t),
        ("secondary_key", ctypes.c_uint8),
        ("text_size", ctypes.c_uint64),
        ("payload_size", ctypes.c_uint64),
        ("chunk_count", ctypes.c_size_t),
    ]


class _Field(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint8), ("name", ctypes.c_char * (_VALUE_MAX + 1)), ("type", ctypes.c_uint8)]


class _Chunk(ctypes.Structure):
    _fields_ = [("offset", ctypes.c_uint64), ("length", ctypes.c_uint32), ("id", ctypes.c_uint8),
                ("type", ctypes.c_uint8)]


_WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
_READ = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)

_P = ctypes.c_void_p
_PP = ctypes.POINTER(ctypes.c_void_p)
_SIZE = ctypes.c_size_t
_PSIZE = ctypes.POINTER(ctypes.c_size_t)
_PU64 = ctypes.POINTER(ctypes.c_uint64)
_OPTS = ctypes.POINTER(_Options)
_VALUES = ctypes.POINTER(_Value)
_STR = ctypes.c_char_p


def _declare(name, restype, *argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_version_string = _declare("qtd_version_string", _STR)
_status_text = _declare("qtd_status_text", _STR, ctypes.c_int)
_available_threads = _declare("qtd_available_threads", ctypes.c_uint)
_free = _declare("qtd_free", None, _P)
_compress_bound = _declare("qtd_lzw_compress_bound", _SIZE, _SIZE)
_compress = _declare("qtd_lzw_compress", ctypes.c_int, _P, _SIZE, _P, _SIZE, _PSIZE)
_decompress = _declare("qtd_lzw_decompress", ctypes.c_int, _P, _SIZE, _OPTS, _WRITE, _P, _PU64)
_decompress_alloc = _declare("qtd_lzw_decompress_alloc", ctypes.c_int, _P, _SIZE, _OPTS, _SIZE, _PP, _PSIZE)
_storage_count = _declare("qtd_storage_count", _SIZE)
_storage_name = _declare("qtd_storage_name", _STR, ctypes.c_int)
_storage_find = _declare("qtd_storage_find", ctypes.c_int, _STR)
_field_count = _declare("qtd_field_count", _SIZE)
_field_name = _declare("qtd_field_name", _STR, ctypes.c_uint)
_field_default = _declare("qtd_field_default", _STR, ctypes.c_uint)
_field_settable = _declare("qtd_field_settable", ctypes.c_int, ctypes.c_uint)
_docname_from_path = _declare("qtd_docname_from_path", ctypes.c_int, _STR, ctypes.c_char_p)
_date_from_time = _declare("qtd_date_from_time", ctypes.c_int, ctypes.c_int64, ctypes.c_char_p)
_date_from_epoch = _declare("qtd_date_from_epoch", ctypes.c_int, _STR, ctypes.c_char_p)
_date_valid = _declare("qtd_date_valid", ctypes.c_int, _STR)
_build = _declare("qtd_document_build", ctypes.c_int, _P, _SIZE, ctypes.c_int, _VALUES, _SIZE, _OPTS, _PP, _PSIZE)
_build_from = _declare("qtd_document_build_from", ctypes.c_int, _READ, _P, ctypes.c_int, _VALUES, _SIZE, _OPTS,
                       _PP, _PSIZE)
_choice_count = _declare("qtd_storage_choice_count", _SIZE)
_choice_name = _declare("qtd_storage_choice_name", _STR, _SIZE)
_choice_find = _declare("qtd_storage_choice_find", ctypes.c_int, _STR)
_default_storage = _declare("qtd_pack_default_storage", ctypes.c_int)
_pack_check = _declare("qtd_pack_check", _SIZE, ctypes.POINTER(_Request), ctypes.POINTER(_Fault), _SIZE)
_pack_build = _declare("qtd_pack_build", ctypes.c_int, _READ, _P, ctypes.POINTER(_Request), _PP, _PSIZE, _P)
_pack_memory = _declare("qtd_pack", ctypes.c_int, _P, _SIZE, ctypes.POINTER(_Request), _PP, _PSIZE, _P)
_open = _declare("qtd_document_open", ctypes.c_int, _P, _SIZE, _PP, ctypes.c_char_p, _SIZE)
_get_info = _declare("qtd_document_get_info", ctypes.POINTER(_Info), _P)
_get_field = _declare("qtd_document_get_field", ctypes.c_int, _P, _SIZE, ctypes.POINTER(_Field))
_value = _declare("qtd_document_value", _STR, _P, ctypes.c_uint)
_get_chunk = _declare("qtd_document_get_chunk", ctypes.c_int, _P, _SIZE, ctypes.POINTER(_Chunk))
_text = _declare("qtd_document_text", ctypes.c_int, _P, _OPTS, _WRITE, _P, _PU64)
_text_alloc = _declare("qtd_document_text_alloc", ctypes.c_int, _P, _OPTS, _SIZE, _PP, _PSIZE)
_document_free = _declare("qtd_document_free", None, _P)


class Error(Exception):
    """A failure the library reported: `status` is its qtd_status (an int),
    `message` what it says about it."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def _check(status, detail=None):
    if status != STATUS_OK:
        text = _status_text(status).decode()
        raise Error(status, f"{text}: {detail}" if detail else text)


def _text_of(value):
    return value.decode("utf-8", "surrogateescape") if value is not None else None


def _bytes_of(text):
    """A text the library reads up to its first NUL byte: a str (as UTF-8) or
    a bytes-like object, without NUL bytes, which would cut it short."""
    if isinstance(text, str):
        data = text.encode("utf-8", "surrogateescape")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError(f"a str or bytes is needed, not {type(text).__name__}")
    if b"\0" in data:
        raise ValueError("embedded null byte")
    return data


def _integer(value, what):
    """`value` as an int: an int or another integer type, never a bool,
    float or str, which int() would take and round or parse."""
    if not isinstance(value, bool):
        try:
            return operator.index(value)
        except TypeError:
            pass
    raise TypeError(f"{what} must be an int, not {type(value).__name__}")


def _within(number, low, high, what):
    """`number` as an int, checked to lie in low..high, which the C type
    passed holds (ctypes would wrap it silently)."""
    number = int(number)
    if not low <= number <= high:
        raise OverflowError(f"{what} {number} is out of range")
    return number


class _Input:
    """A bytes-like input as `pointer` (an argument for a void* parameter)
    and `size`, for the length of a with block. A writable buffer is
    exported to the library without a copy and released when the block
    ends; `pointer` refers to nothing that refers back to it, so that no
    reference cycle holds the export until the cyclic collector runs."""

    def __init__(self, data):
        self._views = []
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        if not isinstance(data, bytes):
            view = memoryview(data)
            self._views.append(view)
            if view.readonly or not view.c_contiguous:
                data = view.tobytes()
                self.release()
        if isinstance(data, bytes):
            self.pointer, self.size = data, len(data)  # the bytes' own buffer
            return
        flat = view.cast("B")
        self._views.append(flat)
        self.size = flat.nbytes
        self.pointer = (ctypes.c_char * self.size).from_buffer(flat)

    def release(self):
        self.pointer = None  # the array's own export of the view goes with it
        while self._views:
            self._views.pop().release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def _options(threads):
    threads = _integer(threads, "threads")
    return ctypes.byref(_Options(ctypes.sizeof(_Options), min(max(0, threads), 2**32 - 1)))


def _limit(max_size):
    """The size limit of an allocating call: none, or `max_size` bytes."""
    if max_size is None:
        return _SIZE_MAX
    max_size = _integer(max_size, "max_size")
    if max_size < 0:
        raise ValueError(f"max_size {max_size} is below zero")
    return min(max_size, _SIZE_MAX)


def _take(pointer, size):
    """The bytes of a block the library allocated, which is then freed."""
    try:
        return ctypes.string_at(pointer, size.value)
    finally:
        _free(pointer)


class _Writer:
    """A write function that hands each block to a Python callable; an
    exception there stops the call and is raised again after it."""

    def __init__(self, write):
        self.raised = None

        def block(_context, data, size):
            try:
                write(ctypes.string_at(data, size))
                return 1
            except BaseException as e:  # raised again once the call returns
                self.raised = e
                return 0

        self.function = _WRITE(block)

    def check(self, status):
        if self.raised is not None:
            raise self.raised
        _check(status)


def version():
    """The version of the libqtd loaded, e.g. "3.1.0"."""
    return _version_string().decode()


# The package's version is the library's: CMake's project version, which
# also names the wheel.
__version__ = version()


def available_threads():
    """The CPUs this process may run on: the thread count that uses them all."""
    return _available_threads()


class FieldDescriptor:
    """A field of the library's table: `id`, `name`, the `default` value a
    document holds when nobody sets it (None for CONTENT), and whether a
    caller may set it (`settable`)."""

    __slots__ = ("id", "name", "default", "settable")

    def __init__(self, id, name, default, settable):
        self.id, self.name, self.default, self.settable = id, name, default, settable

    def __repr__(self):
        return f"FieldDescriptor({self.id}, {self.name!r}, {self.default!r}, {self.settable})"


def fields():
    """The fields of every document, in id order."""
    return [FieldDescriptor(i, _text_of(_field_name(i)), _text_of(_field_default(i)), bool(_field_settable(i)))
            for i in range(_field_count())]


def storage_modes():
    """The names of the storage modes, in number order ("TEXT", "LZW")."""
    return [_text_of(_storage_name(i)) for i in range(_storage_count())]


def storage_choices():
    """The storage choices qtd pack takes, in lower case ("lzw", "text",
    "auto"): the storage modes and auto, which keeps whichever suits."""
    return [_text_of(_choice_name(i)) for i in range(_choice_count())]


def _storage(name):
    """A storage mode or auto (-1) by its name, in any case; None: the
    library's default (auto)."""
    if name is None:
        return _default_storage()
    if not isinstance(name, str):
        raise TypeError(f"storage must be a str, not {type(name).__name__}")
    number = _choice_find(_bytes_of(name))
    if number == -2:
        raise Error(STATUS_INVALID_ARGUMENT, f"invalid argument: storage {name!r} is none of "
                    + ", ".join(storage_choices()))
    return number


def compress(data):
    """The LZW code stream of the bytes-like `data`."""
    with _Input(data) as text:
        capacity = _compress_bound(text.size)
        if capacity == 0:
            _check(STATUS_TOO_LARGE)
        stream = ctypes.create_string_buffer(capacity)
        size = ctypes.c_size_t()
        _check(_compress(text.pointer, text.size, stream, capacity, ctypes.byref(size)))
    return ctypes.string_at(stream, size.value)


def decompress(stream, threads=1, max_size=DEFAULT_MAX_SIZE):
    """The text of the LZW code stream `stream`. `threads`: the most threads
    the decoder may use; `max_size`: a longer text raises Error with
    STATUS_LIMIT instead of filling memory (None: no limit)."""
    with _Input(stream) as source:
        text = ctypes.c_void_p()
        size = ctypes.c_size_t()
        limit = _limit(max_size)
        _check(_decompress_alloc(source.pointer, source.size, _options(threads), limit, ctypes.byref(text),
                                 ctypes.byref(size)))
    return _take(text, size)


def decompress_into(stream, write, threads=1):
    """Decodes `stream`, handing the text to `write` (a callable that takes
    bytes, such as a file's write) block by block; returns its length."""
    with _Input(stream) as source:
        writer = _Writer(write)
        size = ctypes.c_uint64()
        status = _decompress(source.pointer, source.size, _options(threads), writer.function, None,
                             ctypes.byref(size))
    writer.check(status)
    return size.value


def _values(metadata):
    """The caller's metadata (field name to text) as qtd_value records, with
    what their pointers refer to."""
    items = [(_bytes_of(name), _bytes_of(text)) for name, text in (metadata or {}).items()]
    array = (_Value * max(1, len(items)))(*[_Value(name, text) for name, text in items])
    return array, len(items), items


_FAULT_PARTS = {0: "storage", 2: "SOURCE_DATE_EPOCH", 3: "the file's modification time", 4: "the request"}


def _request(storage, metadata, threads, name, mtime):
    """The library's request of qtd pack, with what its pointers refer to."""
    values, count, hold = _values(metadata)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    has_time = mtime is not None
    seconds = _within(int(mtime), -2**63, 2**63 - 1, "mtime") if has_time else 0
    threads = _integer(threads, "threads")
    file_name = _bytes_of(os.fsencode(name)) if name is not None else None
    request = _Request(ctypes.sizeof(_Request), _storage(storage), values, count, file_name, int(has_time),
                       seconds, _bytes_of(epoch) if epoch is not None else None, min(max(0, threads), 2**32 - 1))
    faults = (_Fault * 8)()
    found = _pack_check(ctypes.byref(request), faults, len(faults))
    if found:
        # Every fault named, as the library finds them.
        names = [field for field, _ in hold]
        words = []
        for fault in faults[:min(found, len(faults))]:
            where = names[fault.value].decode(errors="replace") if fault.part == 1 else _FAULT_PARTS[fault.part]
            words.append(f"{where}: {_status_text(fault.status).decode()}")
        raise Error(faults[0].status, "; ".join(words))
    return request, (values, hold, file_name, epoch)


def pack(text, storage=None, metadata=None, threads=1, name=None, mtime=None):
    """The document qtd pack makes of the bytes-like (or str, as UTF-8)
    `text`: `storage` "lzw", "text" or "auto" (any case; None: auto, the
    library's default, as qtd pack's); `metadata` a
    mapping of field names to values for the fields a caller may set, each
    at most 20 bytes without control characters (a DATE a real minute);
    where it sets none, DOCNAME from `name` (a file name or path) and DATE
    from SOURCE_DATE_EPOCH, else `mtime` (seconds since 1970), else now.
    Every fault raises Error naming all of them. Returns the bytes."""
    request, _hold = _request(storage, metadata, threads, name, mtime)
    with _Input(text) as source:
        document = ctypes.c_void_p()
        size = ctypes.c_size_t()
        _check(_pack_memory(source.pointer, source.size, ctypes.byref(request), ctypes.byref(document),
                            ctypes.byref(size), None))
    return _take(document, size)


def docname_from_path(path):
    """The DOCNAME qtd pack gives the file `path`: its name without the last
    extension, cut to 20 bytes where a UTF-8 character ends, each control
    character replaced by "_"."""
    docname = ctypes.create_string_buffer(_VALUE_MAX + 1)
    _check(_docname_from_path(_bytes_of(os.fsencode(path)), docname))
    return _text_of(docname.value)


def date_from_time(seconds):
    """The DATE (YYYYMMDDhhmm, UTC) of the minute that holds `seconds` since
    1970-01-01 00:00 UTC."""
    date = ctypes.create_string_buffer(_DATE_SIZE)
    _check(_date_from_time(_within(seconds, -2**63, 2**63 - 1, "seconds"), date))
    return date.value.decode()


def date_from_epoch(epoch):
    """The DATE of a SOURCE_DATE_EPOCH value (its text)."""
    date = ctypes.create_string_buffer(_DATE_SIZE)
    _check(_date_from_epoch(_bytes_of(epoch), date), f"SOURCE_DATE_EPOCH {epoch!r}")
    return date.value.decode()


def date_valid(text):
    """Whether `text` is a DATE that names a real minute."""
    return bool(_date_valid(_bytes_of(text)))


def pack_file(path, storage=None, metadata=None, threads=1):
    """The document of the file at `path`, read piece by piece, with the
    defaults qtd pack gives it (see pack(); DOCNAME from the path, DATE
    from SOURCE_DATE_EPOCH, else the file's modification time): the very
    bytes of `qtd pack` with the same options."""
    with builtins.open(path, "rb") as file:
        request, _hold = _request(storage, metadata, threads, path, os.fstat(file.fileno()).st_mtime)
        raised = []

        def read(_context, buffer, capacity):
            try:
                return file.readinto((ctypes.c_ubyte * capacity).from_address(buffer))
            except BaseException as e:  # raised again once the call returns
                raised.append(e)
                return -1

        function = _READ(read)
        document = ctypes.c_void_p()
        size = ctypes.c_size_t()
        status = _pack_build(function, None, ctypes.byref(request), ctypes.byref(document), ctypes.byref(size), None)
        if raised:
            raise raised[0]
        _check(status)
        return _take(document, size)


class Field:
    """A field descriptor of a document's table."""

    __slots__ = ("id", "name", "type")

    def __init__(self, id, name, type):
        self.id, self.name, self.type = id, name, type

    def __eq__(self, other):
        return isinstance(other, Field) and (self.id, self.name, self.type) == (other.id, other.name, other.type)

    def __repr__(self):
        return f"Field({self.id}, {self.name!r}, {self.type})"


class Chunk:
    """A payload chunk: where its content lies in the document's bytes."""

    __slots__ = ("offset", "length", "id", "type")

    def __init__(self, offset, length, id, type):
        self.offset, self.length, self.id, self.type = offset, length, id, type

    def __repr__(self):
        return f"Chunk(offset={self.offset}, length={self.length}, id={self.id}, type={self.type})"


class Document:
    """A document checked and open for reading (qtd.open). It reads the
    bytes it was opened from where they are bytes, else a copy of them,
    so that the caller's buffer is free (to change, to resize) as soon as
    the document is open. Close it with close() or use it in a with block."""

    def __init__(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        if not isinstance(data, bytes):
            with memoryview(data) as view:
                data = view.tobytes()
        self._data = data  # what the library's document refers to
        handle = ctypes.c_void_p()
        message = ctypes.create_string_buffer(512)
        status = _open(data, len(data), ctypes.byref(handle), message, len(message))
        _check(status, _text_of(message.value))
        self._handle = handle

    def _open_handle(self):
        if self._handle is None:
            raise ValueError("the document is closed")
        return self._handle

    def close(self):
        if getattr(self, "_handle", None) is not None:
            _document_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    @property
    def _info(self):
        return _get_info(self._open_handle()).contents

    @property
    def demo(self):
        """True for the demonstration document."""
        return bool(self._info.demo)

    @property
    def storage(self):
        """The storage mode's name ("LZW", "TEXT"), None for the demonstration document."""
        return None if self.demo else _text_of(_storage_name(self._info.storage))

    @property
    def table_name(self):
        return _text_of(self._info.table_name)

    @property
    def secondary_key(self):
        return self._info.secondary_key

    @property
    def text_size(self):
        return self._info.text_size

    @property
    def payload_size(self):
        return self._info.payload_size

    def _records(self, count, get, record):
        """Records 0 to count - 1 that `get` fills in, each of type `record`."""
        handle = self._open_handle()
        result = []
        for i in range(count):
            item = record()
            _check(get(handle, i, ctypes.byref(item)))
            result.append(item)
        return result

    @property
    def fields(self):
        """The field descriptors of the document's table."""
        return [Field(f.id, _text_of(f.name), f.type) for f in self._records(self._info.field_count, _get_field, _Field)]

    @property
    def values(self):
        """The values the document holds, by field name in field order
        (empty for the demonstration document)."""
        handle = self._open_handle()
        result = {}
        for i in range(_field_count()):
            value = _value(handle, i)
            if value is not None:
                result[_text_of(_field_name(i))] = _text_of(value)
        return result

    @property
    def chunks(self):
        """The payload chunks, in order."""
        return [Chunk(c.offset, c.length, c.id, c.type) for c in self._records(self._info.chunk_count, _get_chunk, _Chunk)]

    def text(self, threads=1, max_size=DEFAULT_MAX_SIZE):
        """The stored text, checked: Error when the payload is damaged or its
        length differs from SIZEUNPACK, or (STATUS_LIMIT, before anything is
        allocated) when SIZEUNPACK passes `max_size` (None: no limit)."""
        text = ctypes.c_void_p()
        size = ctypes.c_size_t()
        limit = _limit(max_size)
        _check(_text_alloc(self._open_handle(), _options(threads), limit, ctypes.byref(text), ctypes.byref(size)))
        return _take(text, size)

    def text_into(self, write, threads=1):
        """Hands the text to `write` (a callable that takes bytes) block by
        block; returns its length."""
        writer = _Writer(write)
        size = ctypes.c_uint64()
        writer.check(_text(self._open_handle(), _options(threads), writer.function, None, ctypes.byref(size)))
        return size.value


def open(data):
    """Checks the bytes-like `data` strictly and opens it as a document;
    Error with STATUS_MALFORMED and the offset and field at fault otherwise."""
    return Document(data)


def open_file(path):
    """The document in the file at `path`, read whole and opened; a file
    longer than any document is refused once that is known, unread beyond."""
    with builtins.open(path, "rb") as file:
        data = file.read(_DOCUMENT_MAX + 1)
    if len(data) > _DOCUMENT_MAX:
        _check(STATUS_MALFORMED, "larger than any document")
    return Document(data)


# Texts packed from file-like objects, files written whole or not at all,
# and the batches of a worker (qtd/files.py, qtd/batch.py).
from qtd.files import WholeFile, pack_stream, write_whole  # noqa: E402
from qtd.batch import document_name, pack_files, tree_names  # noqa: E402

__all__ += ["WholeFile", "pack_stream", "write_whole", "document_name", "pack_files", "tree_names"]
