/*
 * libqtd 3: QTD documents and their LZW codec.
 *
 * A QTD document is a small binary container: one table of typed fields
 * (qtd_field_count() of them) and one record holding the metadata values
 * and the stored text, either as it is (storage TEXT) or as an LZW code
 * stream (storage LZW). The codec is LZW over bytes with 9- to 13-bit
 * codes, packed least significant bit first.
 *
 * Conventions of every function here:
 *  - Everything works on memory. Nothing prints, exits or reads the
 *    environment.
 *  - Threads: a call runs on the calling thread alone unless its
 *    qtd_options allow more (threads > 1), and every thread it starts is
 *    joined before it returns. With more allowed, the decoding calls decode
 *    a long code stream on up to that many threads of their own and still
 *    call the write function from the calling thread only;
 *    qtd_document_write_from() calls its read and write functions from
 *    threads of its own (each from one thread at a time; see there). The
 *    other calls always run on the calling thread alone.
 *    qtd_available_threads() gives the CPUs the process may run on. A build
 *    without threads (CMake option QTDPACK_THREADS off, as for WebAssembly)
 *    runs every call on the calling thread whatever the options.
 *  - Hostile input: every call that reads a document or a code stream
 *    (qtd_document_open(), the decoding and checking calls,
 *    qtd_document_set_metadata()) takes any bytes of any length: it never
 *    reads outside the `size` bytes given, never writes outside the
 *    caller's buffers and returns a status for every fault; a decoder's
 *    memory stays within a few MiB per thread, and the text it allocates
 *    within the `max_size` the caller gives.
 *  - Shared state: distinct calls on distinct objects are safe on distinct
 *    threads; an open qtd_document may be read by several threads at once.
 *    The one state shared between calls is the LZW coder's store of spare
 *    tables: when a coder finishes, its table (4 MiB) is kept for the
 *    process's next coder, up to 16 tables (64 MiB); the store is
 *    lock-free and safe on any thread, and its tables stay until the
 *    process ends or qtd_release_spare_tables() releases them.
 *  - Every failure is returned as a qtd_status; qtd_status_text() names it.
 *    On every failure, QTD_ERROR_INVALID_ARGUMENT included, each output
 *    pointer the caller passed (non-NULL) is set to NULL and each output
 *    size to 0, unless the call says otherwise. In a build without
 *    exceptions (-fno-exceptions, as for WebAssembly) an allocation that
 *    fails inside the standard library traps instead of returning
 *    QTD_ERROR_NO_MEMORY.
 *  - Enumerated values (statuses, storage modes) are taken as int and
 *    checked: an unknown value is QTD_ERROR_INVALID_ARGUMENT.
 *  - Options records start with their own size, so that a record can gain
 *    members without breaking callers built against an older header: see
 *    qtd_options.
 *  - Memory the library allocates for the caller is released with
 *    qtd_free() (or qtd_document_free() for a document).
 */
#ifndef QTD_H
#define QTD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QTD_BUILDING_LIBRARY) && defined(__GNUC__)
#define QTD_API __attribute__((visibility("default")))
#else
#define QTD_API
#endif

#define QTD_VERSION_MAJOR 3
#define QTD_VERSION_MINOR 0
#define QTD_VERSION_PATCH 0
#define QTD_VERSION_NUMBER (QTD_VERSION_MAJOR * 10000 + QTD_VERSION_MINOR * 100 + QTD_VERSION_PATCH)
#define QTD_VERSION_STRING "3.0.0"

/* The version of the library linked at run time: QTD_VERSION_NUMBER and
 * QTD_VERSION_STRING of its build. */
QTD_API unsigned qtd_version_number(void);
QTD_API const char* qtd_version_string(void);

/* The result of every call that can fail. A status keeps its number for
 * ever: new statuses take new numbers, and no number is reused or
 * renumbered. */
typedef enum qtd_status {
  QTD_OK = 0,
  QTD_ERROR_TRUNCATED = 1,      /* the code stream ends before its END_CODE */
  QTD_ERROR_CORRUPT = 2,        /* the code stream holds a code no encoder writes there */
  QTD_ERROR_OVERFLOW = 3,       /* the code stream adds an entry to a full dictionary */
  QTD_ERROR_OUTPUT = 4,         /* the caller's write function refused a block */
  QTD_ERROR_NO_MEMORY = 5,      /* an allocation failed */
  QTD_ERROR_BUFFER_TOO_SMALL = 6, /* the caller's buffer cannot hold the result */
  QTD_ERROR_TOO_LARGE = 7,      /* the payload exceeds what a document can hold */
  QTD_ERROR_VALUE_TOO_LONG = 8, /* a metadata value is longer than QTD_VALUE_MAX bytes */
  QTD_ERROR_MALFORMED = 9,      /* the bytes are not a well-formed document */
  QTD_ERROR_SIZE_MISMATCH = 10, /* the stored text's length differs from SIZEUNPACK */
  QTD_ERROR_INVALID_ARGUMENT = 11, /* a null pointer or an unknown value where one is needed */
  QTD_ERROR_INPUT = 12,         /* the caller's read function reported a failure */
  QTD_ERROR_NOT_SETTABLE = 13,  /* a value for a field that does not exist or that the library forms */
  QTD_ERROR_LIMIT = 14,         /* the result would pass the size limit the caller gave */
  QTD_ERROR_VALUE_INVALID = 15  /* a value holds a control byte, or a DATE names no real minute */
} qtd_status;

/* A short, constant English text for `status` ("ok" for QTD_OK); never
 * NULL: "unknown status" for values outside the enum. */
QTD_API const char* qtd_status_text(int status);

/* Receives output in blocks: returns nonzero when it stored all `size`
 * bytes at `data`, 0 to stop the call with QTD_ERROR_OUTPUT. */
typedef int (*qtd_write_fn)(void* context, const void* data, size_t size);

/* Supplies input: copies at most `capacity` bytes to `buffer` and returns
 * how many, 0 at the end of the input, or a negative value to stop the call
 * with QTD_ERROR_INPUT. */
typedef ptrdiff_t (*qtd_read_fn)(void* context, void* buffer, size_t capacity);

/* What a call may use. A NULL qtd_options* means the defaults: one thread.
 * Start a record from QTD_OPTIONS_INIT, which sets `size` and the defaults,
 * then set the members wanted. */
typedef struct qtd_options {
  /* sizeof(qtd_options) in the caller's header. The library reads the
   * members that `size` covers and takes the defaults for the others; a
   * size below the first record's (QTD_OPTIONS_SIZE_3) or above the
   * library's own sizeof(qtd_options) (a header newer than the library) is
   * QTD_ERROR_INVALID_ARGUMENT for every call given the record. */
  size_t size;
  /* The most threads a call may run, its own included; 0 and 1: the calling
   * thread alone; more than qtd_available_threads() count as that many. */
  unsigned threads;
} qtd_options;
#define QTD_OPTIONS_INIT {sizeof(qtd_options), 1}
/* The size of the record of libqtd 3.0, the smallest the library takes. */
#define QTD_OPTIONS_SIZE_3 (offsetof(qtd_options, threads) + sizeof(unsigned))

/* What this build of the library can do, as bits: QTD_BUILD_THREADS, calls
 * run threads of their own where qtd_options allow them (without it every
 * call runs on the calling thread alone); QTD_BUILD_EXCEPTIONS, a failed
 * allocation inside the standard library returns QTD_ERROR_NO_MEMORY
 * (without it, as for WebAssembly, it traps). Bits not named here are 0. */
#define QTD_BUILD_THREADS 1u
#define QTD_BUILD_EXCEPTIONS 2u
QTD_API unsigned qtd_build_features(void);

/* Releases the LZW coder's spare tables (see the conventions above) and
 * returns the bytes released: memory a long-lived process gets back after
 * a burst of documents. Safe on any thread at any time; a coder at work
 * keeps its table, and later coders make new ones as they need. */
QTD_API size_t qtd_release_spare_tables(void);

/* The CPUs this process may run on (its affinity mask), at least 1: the
 * thread count for a call that may use them all. */
QTD_API unsigned qtd_available_threads(void);

/* Releases memory the library allocated for the caller; NULL is ignored. */
QTD_API void qtd_free(void* memory);

/* ---- LZW codec ---------------------------------------------------- */

/* The largest code stream qtd_lzw_compress() can produce for `text_size`
 * bytes of text: a buffer of this many bytes is always large enough.
 * Returns 0 when the bound does not fit a size_t. */
QTD_API size_t qtd_lzw_compress_bound(size_t text_size);

/* Compresses `size` bytes at `text` (NULL allowed when size is 0) into the
 * `capacity` bytes at `stream`, on the calling thread. On QTD_OK
 * *stream_size is the length of the stream: (bits of its codes) / 8 + 1
 * bytes, unused bits zero. Statuses: QTD_ERROR_BUFFER_TOO_SMALL when
 * capacity is less than needed (a capacity of qtd_lzw_compress_bound(size)
 * never is), QTD_ERROR_NO_MEMORY, QTD_ERROR_INVALID_ARGUMENT. */
QTD_API qtd_status qtd_lzw_compress(const void* text, size_t size, void* stream, size_t capacity,
                                    size_t* stream_size);

/* Decodes the code stream of `size` bytes at `stream`, handing the text to
 * `write` (not NULL) in blocks in order. Decoding ends at the first
 * END_CODE; bytes after it are not read. *text_size (if not NULL) receives
 * the number of text bytes handed over, also after a failure, when every
 * byte decoded before the fault has been handed over (0 after
 * QTD_ERROR_INVALID_ARGUMENT). Statuses: QTD_OK, QTD_ERROR_TRUNCATED,
 * QTD_ERROR_CORRUPT, QTD_ERROR_OVERFLOW, QTD_ERROR_OUTPUT,
 * QTD_ERROR_NO_MEMORY, QTD_ERROR_INVALID_ARGUMENT. */
QTD_API qtd_status qtd_lzw_decompress(const void* stream, size_t size, const qtd_options* options,
                                      qtd_write_fn write, void* context, uint64_t* text_size);

/* The same into a buffer the library allocates: on QTD_OK *text holds
 * *text_size bytes (a valid pointer also for an empty text) and is released
 * with qtd_free(). A text longer than `max_size` bytes is not kept: the call
 * stops once it passes that size, with QTD_ERROR_LIMIT, so that a short
 * stream of a huge text is refused rather than allocated. On failure
 * *text is NULL and *text_size 0. */
QTD_API qtd_status qtd_lzw_decompress_alloc(const void* stream, size_t size, const qtd_options* options,
                                            size_t max_size, void** text, size_t* text_size);

/* ---- Storage modes ------------------------------------------------ */

typedef enum qtd_storage {
  QTD_STORAGE_TEXT = 0, /* the text as it is */
  QTD_STORAGE_LZW = 1   /* the text's LZW code stream */
} qtd_storage;

/* The storage modes are numbered from 0 to qtd_storage_count() - 1. */
QTD_API size_t qtd_storage_count(void);
/* The MODE value that names storage mode `storage` ("TEXT", "LZW"), or NULL
 * for an unknown mode. */
QTD_API const char* qtd_storage_name(int storage);
/* The storage mode that `name` names (exactly, case included), or -1. */
QTD_API int qtd_storage_find(const char* name);

/* ---- Fields ------------------------------------------------------- */

/* Each metadata value is at most QTD_VALUE_MAX bytes of text. */
#define QTD_VALUE_MAX 20

/* The fields of a document's table, by id from 0 to qtd_field_count() - 1:
 * the metadata values, then CONTENT, which carries the payload. */
QTD_API size_t qtd_field_count(void);
/* The name of field `id` ("VERSION", "DOCNAME", ...), or NULL for an unknown
 * id. */
QTD_API const char* qtd_field_name(unsigned id);
/* The value a document holds for field `id` when nobody sets it, or NULL
 * for an unknown id and for CONTENT, which has no value of its own. */
QTD_API const char* qtd_field_default(unsigned id);
/* 1 when a caller may set field `id` (qtd_value), 0 when the library forms
 * its value (VERSION, MODE, SIZEUNPACK) or it is CONTENT or unknown. */
QTD_API int qtd_field_settable(unsigned id);
/* The id of the field named `name` (exactly, case included), or -1. */
QTD_API int qtd_field_find(const char* name);

/* A metadata value a caller sets: the field's name and its text, at most
 * QTD_VALUE_MAX bytes, stored as given. Fields not set keep their default. */
typedef struct qtd_value {
  const char* field;
  const char* text;
} qtd_value;

/* ---- The defaults of qtd pack ------------------------------------- */

/* A DATE is YYYYMMDDhhmm: twelve digits and a zero byte. */
#define QTD_DATE_SIZE 13
#define QTD_DATE_FORMAT "YYYYMMDDhhmm"

/* The DOCNAME qtd pack gives a file: the name after the path's last '/',
 * without its last extension (a leading dot starts none), cut to at most
 * QTD_VALUE_MAX bytes where a UTF-8 character ends, and each control byte
 * (below 0x20, and 0x7F) replaced by '_', as qtd refuses them in the
 * values it is given. Writes the zero-terminated name to `docname`
 * (QTD_VALUE_MAX + 1 bytes). Statuses:
 * QTD_OK, QTD_ERROR_INVALID_ARGUMENT (a NULL pointer: *docname is then
 * left, as there is no string to empty). */
QTD_API qtd_status qtd_docname_from_path(const char* path, char* docname);

/* The DATE of the minute that holds `seconds` since 1970-01-01 00:00 UTC,
 * in UTC, into `date` (QTD_DATE_SIZE bytes). QTD_ERROR_INVALID_ARGUMENT for
 * a NULL `date` and for a time before the year 0 or after 9999 (`date` is
 * then the empty string). */
QTD_API qtd_status qtd_date_from_time(int64_t seconds, char* date);

/* The DATE of a SOURCE_DATE_EPOCH value (pass the variable's text, for
 * example getenv("SOURCE_DATE_EPOCH")): decimal digits only, no sign, at
 * most 253402300799 (9999-12-31 23:59:59). QTD_ERROR_INVALID_ARGUMENT for
 * any other text, NULL and the empty text included (`date` is then the
 * empty string, if not NULL). */
QTD_API qtd_status qtd_date_from_epoch(const char* epoch, char* date);

/* 1 when `text` is twelve digits that name a real minute (YYYYMMDDhhmm, a
 * month's own days, leap years counted), else 0 (NULL too). */
QTD_API int qtd_date_valid(const char* text);

/* The seconds since 1970-01-01 00:00 UTC at which the minute that the DATE
 * `date` names begins, the inverse of qtd_date_from_time(). Statuses:
 * QTD_OK, QTD_ERROR_INVALID_ARGUMENT (NULL, or a text that
 * qtd_date_valid() refuses; *seconds is then 0, if not NULL). */
QTD_API qtd_status qtd_time_from_date(const char* date, int64_t* seconds);

/* ---- Building documents ------------------------------------------- */

/* The chunk rule: the payload (the text or its code stream) lies in full
 * chunks of QTD_CHUNK_SIZE bytes and one final chunk of the rest, 0 to
 * QTD_CHUNK_SIZE - 1 bytes. The record counts its 7 metadata values and its
 * chunks in one byte (at most 255), so it holds at most QTD_CHUNKS_MAX
 * chunks. */
#define QTD_CHUNK_SIZE 65535u
#define QTD_CHUNKS_MAX (255u - QTD_METADATA_FIELDS)
/* The largest payload a document can hold. */
#define QTD_PAYLOAD_MAX ((uint64_t)QTD_CHUNKS_MAX * QTD_CHUNK_SIZE - 1)
/* The layout's parts: the table's header (its name, the descriptor count,
 * QTD_FIELDS descriptors, the secondary key, the record count), the
 * record's field count, QTD_METADATA_FIELDS metadata items of a field head
 * and a value slot each, and a field head per chunk. */
#define QTD_TABLE_NAME_SIZE 20u
#define QTD_FIELDS 8u
#define QTD_FIELD_INFO_SIZE (1u + (QTD_VALUE_MAX + 1u) + 1u)
#define QTD_HEADER_SIZE (QTD_TABLE_NAME_SIZE + 4u + QTD_FIELDS * QTD_FIELD_INFO_SIZE + 1u + 4u)
#define QTD_FIELD_HEAD_SIZE 6u
#define QTD_METADATA_FIELDS (QTD_FIELDS - 1u)
#define QTD_DOCUMENT_HEAD_SIZE (QTD_HEADER_SIZE + 1u + QTD_METADATA_FIELDS * (QTD_FIELD_HEAD_SIZE + QTD_VALUE_MAX + 1u))
/* The length of a converted document with a payload of `p` bytes: the head
 * (QTD_DOCUMENT_HEAD_SIZE bytes), a field head per chunk, the payload and a
 * closing zero byte. */
#define QTD_DOCUMENT_SIZE(p)                                                                         \
  ((uint64_t)QTD_DOCUMENT_HEAD_SIZE + QTD_FIELD_HEAD_SIZE * ((uint64_t)(p) / QTD_CHUNK_SIZE + 1) + \
   (uint64_t)(p) + 1)
/* The largest document. */
#define QTD_DOCUMENT_MAX QTD_DOCUMENT_SIZE(QTD_PAYLOAD_MAX)

/* Builds the whole document for `size` bytes at `text` (NULL allowed when
 * size is 0) in storage mode `storage`, with the `value_count` values at
 * `values` (NULL allowed when value_count is 0; each field at most once).
 * The coder runs on the calling thread: `options` (NULL allowed) is
 * checked but its threads are not used. On QTD_OK
 * *document holds *document_size bytes, released with qtd_free(). Statuses:
 * QTD_OK, QTD_ERROR_VALUE_TOO_LONG (a value longer than QTD_VALUE_MAX bytes;
 * never cut), QTD_ERROR_NOT_SETTABLE (a field that does not exist or that
 * qtd_field_settable() says the library forms), QTD_ERROR_TOO_LARGE (a
 * payload over QTD_PAYLOAD_MAX bytes), QTD_ERROR_INVALID_ARGUMENT (a NULL
 * pointer, an unknown storage mode, a field set twice),
 * QTD_ERROR_NO_MEMORY. With no values the bytes are those qtdpack writes;
 * with qtd pack's defaults (qtd_docname_from_path(), qtd_date_from_time())
 * those qtd pack writes. */
QTD_API qtd_status qtd_document_build(const void* text, size_t size, int storage, const qtd_value* values,
                                      size_t value_count, const qtd_options* options, void** document,
                                      size_t* document_size);

/* The same for a text that `read` supplies in pieces (until it returns 0),
 * so that the text need not be held in memory: the LZW stream is built as
 * the text arrives. Reading stops as soon as the payload would exceed
 * QTD_PAYLOAD_MAX bytes, with QTD_ERROR_TOO_LARGE, so that an endless input
 * ends too; memory stays within a few times the largest payload. The
 * arguments and values are checked before anything is read. Statuses: those
 * of qtd_document_build() and QTD_ERROR_INPUT. */
QTD_API qtd_status qtd_document_build_from(qtd_read_fn read, void* context, int storage, const qtd_value* values,
                                           size_t value_count, const qtd_options* options, void** document,
                                           size_t* document_size);

/* Receives a document in pieces: the `size` bytes at `data` belong at
 * byte `offset` of the document. Returns nonzero when it stored them all,
 * 0 to stop the call with QTD_ERROR_OUTPUT. Offsets come in no fixed
 * order, and a byte may be written again later (the last write holds); a
 * call that returns QTD_OK has written every byte of the document. */
typedef int (*qtd_write_at_fn)(void* context, uint64_t offset, const void* data, size_t size);

struct qtd_document_info; /* below, with the reading calls */

/* qtd_document_build_from() with the document written through `write_at`
 * as its payload settles, never held whole: memory stays within a few MiB
 * whatever the text, and a file is written while the text is still being
 * read. The bytes are those qtd_document_build_from() makes. On QTD_OK
 * *info (if not NULL) is what qtd_document_get_info() gives for them, and
 * the document's size is QTD_DOCUMENT_SIZE(info->payload_size); on a
 * failure what was written is no document (*info is zeroed). With
 * options->threads above 1 the text is read ahead on a thread of the
 * library's own and the payload written from another, while the coder runs
 * on the calling thread: `read` and `write_at` are then each called from
 * one thread at a time, but the two may run at once, and `read` must
 * return by itself (a file, not a pipe or terminal that may wait for ever):
 * a call that stops early waits for the read in progress. Statuses: those
 * of qtd_document_build_from() and QTD_ERROR_OUTPUT. */
QTD_API qtd_status qtd_document_write_from(qtd_read_fn read, void* read_context, int storage,
                                           const qtd_value* values, size_t value_count, const qtd_options* options,
                                           qtd_write_at_fn write_at, void* write_context,
                                           struct qtd_document_info* info);

/* ---- What qtd pack makes of a text ------------------------------- */

/* The rules and defaults of `qtd pack`, in one request, so that every
 * program, binding and page that packs refuses the same values and makes
 * the same bytes for the same inputs:
 *  - the values chosen: each for a settable field, at most once, checked
 *    by qtd_value_check();
 *  - DOCNAME, where none is chosen: qtd_docname_from_path() of `file_name`
 *    (no file name: the table's default);
 *  - DATE, where none is chosen: SOURCE_DATE_EPOCH's text where it is set
 *    and not empty (qtd_date_from_epoch()), else the file's modification
 *    time, else (no file time) the current time, in UTC;
 *  - the storage: a storage mode, or QTD_STORAGE_AUTO: TEXT where the LZW
 *    payload would not be smaller than the text, or would pass
 *    QTD_PAYLOAD_MAX where the text does not. */

/* A storage choice that is no storage mode: the one of the two that suits
 * the text, as above. Never a number qtd_storage_name() knows. */
#define QTD_STORAGE_AUTO (-1)
/* The storage choices a user may name: "lzw", "text", "auto" (in any case),
 * the modes of the table by their names and auto. `index` counts from 0 to
 * qtd_storage_choice_count() - 1; the name of a choice is in lower case,
 * as users type it. qtd_storage_choice_find() gives the choice of a name
 * (a storage mode or QTD_STORAGE_AUTO), or -2 for none. */
QTD_API size_t qtd_storage_choice_count(void);
QTD_API const char* qtd_storage_choice_name(size_t index);
QTD_API int qtd_storage_choice_value(size_t index);
QTD_API int qtd_storage_choice_find(const char* name);
/* The choice a request takes where the caller sets none: auto, so that a
 * text LZW would only make larger (an image, an archive) stays as it is.
 * qtd_document_build() and its kin take the storage mode the caller names. */
#define QTD_PACK_DEFAULT_STORAGE QTD_STORAGE_AUTO
/* The same, for callers that cannot read the header's macros (bindings). */
QTD_API int qtd_pack_default_storage(void);

/* The rule a value must meet to be stored in the field named `field`:
 * QTD_OK, QTD_ERROR_NOT_SETTABLE (no such field, or one the library forms),
 * QTD_ERROR_VALUE_INVALID (a DATE that is not twelve digits naming a real
 * minute, or a value that holds a byte below 0x20 or 0x7F),
 * QTD_ERROR_VALUE_TOO_LONG (longer than QTD_VALUE_MAX bytes),
 * QTD_ERROR_INVALID_ARGUMENT (a NULL pointer). Checked in that order. */
QTD_API qtd_status qtd_value_check(const char* field, const char* value);

/* How the defaults of qtd pack form a field that is not chosen, in a few
 * English words for help texts ("the file name without its extension,
 * each control character as _"), or NULL where the table's fixed default
 * (qtd_field_default()) is stored. */
QTD_API const char* qtd_pack_default_text(unsigned id);

typedef struct qtd_pack_request {
  /* sizeof(qtd_pack_request) in the caller's header, checked as
   * qtd_options' size is (QTD_PACK_REQUEST_SIZE_3 at the least). */
  size_t size;
  int storage;                  /* a storage mode or QTD_STORAGE_AUTO */
  const qtd_value* values;      /* the values chosen; NULL with value_count 0 */
  size_t value_count;
  const char* file_name;        /* the input's name or path, for DOCNAME; NULL: none */
  int has_file_time;            /* nonzero: file_time is the input's modification time */
  int64_t file_time;            /* in seconds since 1970 */
  const char* source_date_epoch; /* the text of SOURCE_DATE_EPOCH; NULL or "": unset */
  unsigned threads;             /* as qtd_options.threads, for qtd_pack_write() */
} qtd_pack_request;
#define QTD_PACK_REQUEST_INIT {sizeof(qtd_pack_request), QTD_PACK_DEFAULT_STORAGE, NULL, 0, NULL, 0, 0, NULL, 1}
#define QTD_PACK_REQUEST_SIZE_3 (offsetof(qtd_pack_request, threads) + sizeof(unsigned))

/* What is wrong with a request: `status` (as qtd_value_check() says, or
 * QTD_ERROR_INVALID_ARGUMENT), and where: */
typedef enum qtd_pack_part {
  QTD_PACK_STORAGE = 0,   /* the storage choice is none of the choices */
  QTD_PACK_VALUE = 1,     /* values[value]: its rule, or its field chosen twice */
  QTD_PACK_EPOCH = 2,     /* SOURCE_DATE_EPOCH: not digits, or past what a DATE holds */
  QTD_PACK_FILE_TIME = 3, /* the file's time lies outside the years 0000 to 9999 */
  QTD_PACK_RECORD = 4     /* the record itself: NULL, or a size the library does not take */
} qtd_pack_part;
typedef struct qtd_pack_fault {
  int status;
  int part;     /* a qtd_pack_part */
  size_t value; /* the index into values, for QTD_PACK_VALUE */
} qtd_pack_fault;

/* Checks the request whole: returns how many faults it has (0: none) and
 * stores the first `capacity` of them, in the order above, at `faults`
 * (NULL with capacity 0 to count them). Never reads the text. */
QTD_API size_t qtd_pack_check(const qtd_pack_request* request, qtd_pack_fault* faults, size_t capacity);

/* The document qtd pack makes of the text that `read` supplies, into a
 * buffer the library allocates (released with qtd_free()); *info (if not
 * NULL) is what qtd_document_get_info() gives for it. A request with a
 * fault makes nothing: the status of its first fault. Otherwise the
 * statuses of qtd_document_build_from(). Reading stops, as there, once the
 * payload would pass QTD_PAYLOAD_MAX, except for QTD_STORAGE_AUTO, which
 * then reads on while the text itself still fits. Calls `read` on the
 * calling thread. */
QTD_API qtd_status qtd_pack_build(qtd_read_fn read, void* read_context, const qtd_pack_request* request,
                                  void** document, size_t* document_size, struct qtd_document_info* info);

/* The same for a text in memory. */
QTD_API qtd_status qtd_pack(const void* text, size_t size, const qtd_pack_request* request, void** document,
                            size_t* document_size, struct qtd_document_info* info);

/* The same document written through `write_at` (see qtd_document_write_from(),
 * whose threads rule holds here with request->threads): a storage mode is
 * written as its payload settles; QTD_STORAGE_AUTO, which must see both
 * payloads, is built in memory first and written in order at the end. The
 * document's size is QTD_DOCUMENT_SIZE(info->payload_size). */
QTD_API qtd_status qtd_pack_write(qtd_read_fn read, void* read_context, const qtd_pack_request* request,
                                  qtd_write_at_fn write_at, void* write_context, struct qtd_document_info* info);

/* ---- Reading documents -------------------------------------------- */

/* A document checked and opened for reading. It refers to the caller's
 * bytes, which must stay unchanged until qtd_document_free(). */
typedef struct qtd_document qtd_document;

/* A field descriptor of the document's table. */
typedef struct qtd_field {
  uint8_t id;
  char name[QTD_VALUE_MAX + 1];
  uint8_t type;
} qtd_field;

/* What the header of a document says. Texts are zero-terminated. */
typedef struct qtd_document_info {
  int demo;              /* 1: the demonstration document (one field, no metadata values) */
  int storage;           /* converted documents: the storage mode */
  char table_name[QTD_VALUE_MAX];
  size_t field_count;    /* field descriptors in the table (qtd_document_get_field) */
  uint8_t secondary_key;
  uint64_t text_size;    /* SIZEUNPACK: the length of the stored text */
  uint64_t payload_size; /* bytes of all chunks together */
  size_t chunk_count;    /* payload chunks (the demonstration document: its one field) */
} qtd_document_info;

/* One payload chunk: where its content lies in the document's bytes. */
typedef struct qtd_chunk {
  uint64_t offset; /* of the content, from the start of the document */
  uint32_t length;
  uint8_t id;
  uint8_t type;
} qtd_chunk;

/* Checks the layout of the `size` bytes at `data` strictly and opens the
 * document. On QTD_OK *document is the open document. On
 * QTD_ERROR_MALFORMED, `message` (if not NULL and message_capacity > 0)
 * receives a zero-terminated text that names the offset and the field at
 * fault ("offset N: " and then the field), cut to fit; on every other
 * status it receives the empty text.
 * Other statuses: QTD_ERROR_NO_MEMORY, QTD_ERROR_INVALID_ARGUMENT. The
 * payload itself is checked by qtd_document_text(). */
QTD_API qtd_status qtd_document_open(const void* data, size_t size, qtd_document** document, char* message,
                                     size_t message_capacity);

/* The header values of an open document (NULL for a NULL document); the
 * pointer lives as long as the document. */
QTD_API const qtd_document_info* qtd_document_get_info(const qtd_document* document);

/* Field descriptor `index` (0 to field_count - 1) into *field; on
 * QTD_ERROR_INVALID_ARGUMENT (an index out of range, a NULL pointer) *field
 * is zeroed. */
QTD_API qtd_status qtd_document_get_field(const qtd_document* document, size_t index, qtd_field* field);

/* The value the document holds for field `id`, zero-terminated, as stored
 * (SIZEUNPACK as its decimal digits); it lives as long as the document.
 * NULL for an unknown id, for CONTENT and for every field of the
 * demonstration document. */
QTD_API const char* qtd_document_value(const qtd_document* document, unsigned id);

/* Chunk `index` (0 to chunk_count - 1) into *chunk; on
 * QTD_ERROR_INVALID_ARGUMENT (an index out of range, a NULL pointer) *chunk
 * is zeroed. */
QTD_API qtd_status qtd_document_get_chunk(const qtd_document* document, size_t index, qtd_chunk* chunk);

/* Hands the stored text to `write` in order: the chunks joined and, in
 * storage LZW, decoded. `write` may be NULL: the text is then checked and
 * dropped. The LZW payload must be exactly one code stream and the text
 * exactly SIZEUNPACK bytes long; a demonstration document gives its field's
 * content. A text that is longer than SIZEUNPACK is stopped there.
 * *text_size (if not NULL) receives the bytes handed over, also after a
 * failure. Statuses: those of qtd_lzw_decompress() (a damaged payload),
 * QTD_ERROR_MALFORMED (the payload is not exactly one stream: bytes after
 * its end, or fewer bytes than (bits of its codes) / 8 + 1),
 * QTD_ERROR_SIZE_MISMATCH, QTD_ERROR_NO_MEMORY,
 * QTD_ERROR_INVALID_ARGUMENT. */
QTD_API qtd_status qtd_document_text(const qtd_document* document, const qtd_options* options, qtd_write_fn write,
                                     void* context, uint64_t* text_size);

/* The same into a buffer the library allocates, for callers that cannot
 * pass a write function: a document whose SIZEUNPACK passes `max_size` is
 * refused with QTD_ERROR_LIMIT before anything is allocated or decoded. On
 * QTD_OK *text holds *text_size bytes (a valid pointer also for an empty
 * text), released with qtd_free(); on failure *text is NULL and
 * *text_size 0. Statuses: those of qtd_document_text() but
 * QTD_ERROR_OUTPUT, and QTD_ERROR_LIMIT. */
QTD_API qtd_status qtd_document_text_alloc(const qtd_document* document, const qtd_options* options,
                                           size_t max_size, void** text, size_t* text_size);

/* Checks the text of an open document through to its end, as
 * qtd_document_text() reads it, without keeping it: the check of qtd check.
 * On a fault `message` (if not NULL and message_capacity > 0) receives a
 * zero-terminated text that names the offset and the field at fault, or
 * SIZEUNPACK and the length found, cut to fit; otherwise the empty text.
 * Statuses: those of qtd_document_text() but QTD_ERROR_OUTPUT. */
QTD_API qtd_status qtd_document_check(const qtd_document* document, const qtd_options* options, char* message,
                                      size_t message_capacity);

/* What a part of a document's bytes is (qtd_part.kind). */
typedef enum qtd_part_kind {
  QTD_PART_TABLE_NAME = 0,       /* TableName: 20 bytes of text */
  QTD_PART_FIELD_INFO_COUNT = 1, /* NumberofFieldnInfos: 4 bytes, little-endian */
  QTD_PART_FIELD_INFO = 2,       /* FieldInfo[index]: its id, name (21 bytes) and type */
  QTD_PART_SECONDARY_KEY = 3,    /* SecondarKeyField: 1 byte */
  QTD_PART_RECORD_COUNT = 4,     /* NumberOfRecords: 4 bytes, little-endian */
  QTD_PART_FIELD_COUNT = 5,      /* the record's NumberOfFields: 1 byte */
  QTD_PART_VALUE = 6,            /* record item `index`, a metadata value: id, type, len (4 bytes), its slot */
  QTD_PART_CHUNK = 7,            /* record item `index`, a payload chunk: id, type, len, its content */
  QTD_PART_DEMO_FIELD = 8,       /* the demonstration document's one item, laid out as a chunk */
  QTD_PART_END = 9,              /* the trailing zero byte */
  QTD_PART_REST = 10             /* bytes after the last part the layout has */
} qtd_part_kind;

/* One part of a document's bytes: where it lies, what it is, and its name
 * in the words of qtd_document_open()'s messages ("FieldInfo[3]",
 * "Record[0] FieldData[2] (DOCNAME)"), zero-terminated. */
typedef struct qtd_part {
  uint64_t offset;
  uint64_t length;
  int kind;       /* a qtd_part_kind */
  unsigned index; /* FieldInfo's or the record item's index; 0 for the others */
  char name[40];
} qtd_part;

/* The parts of the `size` bytes at `data` in file order, as far as the
 * bytes go: the header's fields, the eight field descriptors, the record's
 * NumberOfFields and as many items as it says (each item's head and
 * content as one part, placed where the one before it ends and as long as
 * its own len says), the trailing zero byte and any bytes after it. The
 * bytes are not checked, so that a malformed document's parts up to its
 * fault are there, the one at fault among them; a part the bytes end in is
 * cut to them and is the last. On QTD_OK *parts holds *count parts (NULL
 * and 0 for no bytes), released with qtd_free(). Statuses: QTD_OK,
 * QTD_ERROR_NO_MEMORY, QTD_ERROR_INVALID_ARGUMENT. */
QTD_API qtd_status qtd_document_parts(const void* data, size_t size, qtd_part** parts, size_t* count);

/* Supplies a document's bytes at any offset: copies the `size` bytes at
 * byte `offset` of the document to `buffer` and returns how many it copied
 * (fewer only where the document ends), or a negative value for a failure. */
typedef ptrdiff_t (*qtd_read_at_fn)(void* context, uint64_t offset, void* buffer, size_t size);

/* Opens the document of `size` bytes that `read_at` supplies, checked as
 * qtd_document_open() checks the same bytes in memory but without its
 * payload: only the head (the table, its descriptors, the metadata
 * values), each chunk's head and the closing zero byte (the demonstration
 * document's field) are read, never a chunk's content, and nothing is
 * decoded. As the payload of storage TEXT is its text, its length is
 * compared with SIZEUNPACK too, so that such a document opens exactly when
 * qtd_document_check() would pass it; an LZW payload is checked only by
 * qtd_document_check() of the document opened whole. `read_at` is called
 * on the calling thread for bytes within `size`, at most 4096 a call, the
 * first call at offset 0 (a document of up to 4096 bytes is one call), then
 * one for each part beyond the bytes read last. On QTD_OK *document is open
 * without its payload: qtd_document_get_info(), qtd_document_get_field(),
 * qtd_document_value() and qtd_document_get_chunk() answer as for the same
 * bytes opened by qtd_document_open(), and qtd_document_text(),
 * qtd_document_text_alloc() and qtd_document_check() refuse it with
 * QTD_ERROR_INVALID_ARGUMENT. `options` (NULL allowed) is checked; the
 * call uses no thread of its own. Statuses: QTD_OK; QTD_ERROR_MALFORMED,
 * with qtd_document_open()'s message (a `size` past what a size_t holds:
 * "offset 0: file of N bytes is larger than any document");
 * QTD_ERROR_SIZE_MISMATCH (storage TEXT), with qtd_document_check()'s
 * message; QTD_ERROR_INPUT (`read_at` failed, or gave fewer bytes than
 * asked: the document is shorter than `size`); QTD_ERROR_NO_MEMORY;
 * QTD_ERROR_INVALID_ARGUMENT. `message` is as for qtd_document_open(): the
 * empty text for the statuses without one. */
QTD_API qtd_status qtd_document_open_head(qtd_read_at_fn read_at, void* context, uint64_t size,
                                          const qtd_options* options, qtd_document** document, char* message,
                                          size_t message_capacity);

/* Closes a document; NULL is ignored. */
QTD_API void qtd_document_free(qtd_document* document);

/* Changes the values of a converted document in place: each of the
 * `value_count` values at `values` fills its field's slot of the `size`
 * bytes at `data` as qtd_document_build() stores a chosen value; nothing
 * else changes. Statuses: QTD_OK, QTD_ERROR_VALUE_TOO_LONG (a value longer
 * than QTD_VALUE_MAX bytes), QTD_ERROR_NOT_SETTABLE (a field that does not
 * exist or that the library forms), QTD_ERROR_MALFORMED (the layout is not
 * one that qtd_document_open() accepts), QTD_ERROR_INVALID_ARGUMENT (a NULL
 * pointer, a field set twice, or the demonstration document, which holds
 * no values), QTD_ERROR_NO_MEMORY. On failure not a byte is changed. The
 * payload is not read: check it with qtd_document_text() first where it
 * matters. */
QTD_API qtd_status qtd_document_set_metadata(void* data, size_t size, const qtd_value* values, size_t value_count);

#ifdef __cplusplus
}
#endif

#endif /* QTD_H */
