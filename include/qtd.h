/*
 * libqtd: QTD documents and their LZW codec.
 *
 * A QTD document is a small binary container: one table of eight typed
 * fields and one record holding seven metadata values and the stored text,
 * either as it is (storage TEXT) or as an LZW code stream (storage LZW).
 * The codec is LZW over bytes with 9- to 13-bit codes, packed least
 * significant bit first.
 *
 * Conventions of every function here:
 *  - Everything works on memory. Nothing prints, exits or keeps global
 *    state; distinct calls on distinct objects are safe on distinct threads.
 *  - Decoding a long code stream (qtd_lzw_decompress*, qtd_document_text)
 *    shares its segments among threads of its own, as many as the CPUs the
 *    process may run on, and hands the text on in order from the calling
 *    thread; the write function is only ever called from that thread. A
 *    build without threads (CMake option QTDPACK_THREADS off, as for
 *    WebAssembly) decodes on the calling thread alone.
 *  - Every failure is returned as a qtd_status; qtd_status_text() names it.
 *    In a build without exceptions (-fno-exceptions, as for WebAssembly) an
 *    allocation that fails inside the standard library traps instead of
 *    returning QTD_ERROR_NO_MEMORY.
 *  - Output parameters are written only where the contract says so.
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

#define QTD_VERSION_MAJOR 1
#define QTD_VERSION_MINOR 0
#define QTD_VERSION_PATCH 0
#define QTD_VERSION_NUMBER (QTD_VERSION_MAJOR * 10000 + QTD_VERSION_MINOR * 100 + QTD_VERSION_PATCH)
#define QTD_VERSION_STRING "1.0.0"

/* The version of the library linked at run time, QTD_VERSION_NUMBER and
 * QTD_VERSION_STRING of its build. */
QTD_API unsigned qtd_version_number(void);
QTD_API const char* qtd_version_string(void);

/* The result of every call that can fail. */
typedef enum qtd_status {
  QTD_OK = 0,
  QTD_ERROR_TRUNCATED = 1,      /* the code stream ends before its END_CODE */
  QTD_ERROR_CORRUPT = 2,        /* the code stream holds a code no encoder writes there */
  QTD_ERROR_OVERFLOW = 3,       /* the code stream adds an entry to a full dictionary */
  QTD_ERROR_OUTPUT = 4,         /* the caller's write function refused a block */
  QTD_ERROR_NO_MEMORY = 5,      /* an allocation failed */
  QTD_ERROR_BUFFER_TOO_SMALL = 6, /* the caller's buffer cannot hold the result */
  QTD_ERROR_TOO_LARGE = 7,      /* the payload exceeds what a document can hold */
  QTD_ERROR_VALUE_TOO_LONG = 8, /* a metadata value does not fit its 20-byte slot */
  QTD_ERROR_MALFORMED = 9,      /* the bytes are not a well-formed document */
  QTD_ERROR_SIZE_MISMATCH = 10, /* the stored text's length differs from SIZEUNPACK */
  QTD_ERROR_INVALID_ARGUMENT = 11, /* a null pointer or an unknown value where one is needed */
  QTD_ERROR_INPUT = 12          /* the caller's read function reported a failure */
} qtd_status;

/* A short, constant English text for `status` ("ok" for QTD_OK); never
 * NULL, also for values outside the enum. */
QTD_API const char* qtd_status_text(qtd_status status);

/* Receives output in blocks: returns nonzero when it stored all `size`
 * bytes at `data`, 0 to stop the call with QTD_ERROR_OUTPUT. */
typedef int (*qtd_write_fn)(void* context, const void* data, size_t size);

/* Supplies input: copies at most `capacity` bytes to `buffer` and returns
 * how many, 0 at the end of the input, or a negative value to stop the call
 * with QTD_ERROR_INPUT. */
typedef ptrdiff_t (*qtd_read_fn)(void* context, void* buffer, size_t capacity);

/* ---- LZW codec ---------------------------------------------------- */

/* The largest code stream qtd_lzw_compress() can produce for `text_size`
 * bytes of text: a buffer of this many bytes is always large enough.
 * Returns 0 when the bound does not fit a size_t. */
QTD_API size_t qtd_lzw_compress_bound(size_t text_size);

/* Compresses `size` bytes at `text` (NULL allowed when size is 0) into the
 * `capacity` bytes at `stream`. On QTD_OK *stream_size is the length of the
 * stream: (bits of its codes) / 8 + 1 bytes, unused bits zero.
 * QTD_ERROR_BUFFER_TOO_SMALL when capacity is less than needed (a capacity
 * of qtd_lzw_compress_bound(size) never is); QTD_ERROR_NO_MEMORY. */
QTD_API qtd_status qtd_lzw_compress(const void* text, size_t size, void* stream, size_t capacity,
                                    size_t* stream_size);

/* Decodes the code stream of `size` bytes at `stream`, handing the text to
 * `write` in blocks in order. Decoding ends at the first END_CODE; bytes
 * after it are not read. *text_size (if not NULL) receives the number of
 * text bytes handed over, also after a failure, when every byte decoded
 * before the fault has been handed over. Statuses: QTD_OK,
 * QTD_ERROR_TRUNCATED, QTD_ERROR_CORRUPT, QTD_ERROR_OVERFLOW,
 * QTD_ERROR_OUTPUT, QTD_ERROR_NO_MEMORY. */
QTD_API qtd_status qtd_lzw_decompress(const void* stream, size_t size, qtd_write_fn write, void* context,
                                      uint64_t* text_size);

/* The same into a buffer the library allocates: on QTD_OK *text holds
 * *text_size bytes (a valid pointer also for an empty text) and is released
 * with qtd_free(); on failure *text is NULL. */
QTD_API qtd_status qtd_lzw_decompress_alloc(const void* stream, size_t size, void** text, size_t* text_size);

/* Releases memory the library allocated for the caller; NULL is ignored. */
QTD_API void qtd_free(void* memory);

/* ---- Documents ---------------------------------------------------- */

typedef enum qtd_storage {
  QTD_STORAGE_TEXT = 0, /* the text as it is */
  QTD_STORAGE_LZW = 1   /* the text's LZW code stream */
} qtd_storage;

/* Each metadata value is at most QTD_VALUE_MAX bytes of text. */
#define QTD_VALUE_MAX 20
/* The largest payload (text or code stream) a document can hold. */
#define QTD_PAYLOAD_MAX ((uint64_t)248 * 65535 - 1)
/* The largest document: that payload in 248 chunks, with the head and the
 * closing zero byte. */
#define QTD_DOCUMENT_MAX (410 + 6 * 247 + QTD_PAYLOAD_MAX)

/* The values a caller chooses; a NULL member takes the built-in default
 * (DUMMY_DOCNAME, DUMMY_AUTHOR, DUMMY_PUBLISHER, 199905051010). Any text of
 * at most QTD_VALUE_MAX bytes is stored as given. */
typedef struct qtd_metadata {
  const char* docname;
  const char* author;
  const char* publisher;
  const char* date; /* by convention YYYYMMDDhhmm */
} qtd_metadata;

/* Builds the whole document for `size` bytes at `text` (NULL allowed when
 * size is 0) in storage mode `storage`, with `metadata` (NULL: all
 * defaults). On QTD_OK *document holds *document_size bytes, released with
 * qtd_free(); on failure *document is NULL. Statuses: QTD_OK,
 * QTD_ERROR_VALUE_TOO_LONG (a value longer than QTD_VALUE_MAX bytes; never
 * cut), QTD_ERROR_TOO_LARGE (a payload over QTD_PAYLOAD_MAX bytes),
 * QTD_ERROR_INVALID_ARGUMENT, QTD_ERROR_NO_MEMORY. With the defaults the
 * bytes are those qtdpack writes. */
QTD_API qtd_status qtd_document_build(const void* text, size_t size, qtd_storage storage,
                                      const qtd_metadata* metadata, void** document, size_t* document_size);

/* The same for a text that `read` supplies in pieces (until it returns 0),
 * so that the text need not be held in memory: the LZW stream is built as
 * the text arrives. Reading stops as soon as the payload would exceed
 * QTD_PAYLOAD_MAX bytes, with QTD_ERROR_TOO_LARGE, so that an endless
 * input ends too; memory stays within a few times the largest payload. The
 * metadata are checked before anything is read. On QTD_OK *document holds
 * *document_size bytes, released with qtd_free(); on failure *document is
 * NULL. Statuses: those of qtd_document_build() and QTD_ERROR_INPUT. */
QTD_API qtd_status qtd_document_build_from(qtd_read_fn read, void* context, qtd_storage storage,
                                           const qtd_metadata* metadata, void** document, size_t* document_size);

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
  int demo;             /* 1: the demonstration document (one field, no metadata) */
  qtd_storage storage;  /* converted documents: the storage mode */
  char table_name[QTD_VALUE_MAX];
  qtd_field fields[8];  /* the table's field descriptors */
  uint8_t secondary_key;
  char version[QTD_VALUE_MAX + 1];
  char mode[QTD_VALUE_MAX + 1];
  char docname[QTD_VALUE_MAX + 1];
  char author[QTD_VALUE_MAX + 1];
  char publisher[QTD_VALUE_MAX + 1];
  char date[QTD_VALUE_MAX + 1];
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
 * fault, cut to fit. Other statuses: QTD_ERROR_NO_MEMORY,
 * QTD_ERROR_INVALID_ARGUMENT. The payload itself is checked by
 * qtd_document_text(). */
QTD_API qtd_status qtd_document_open(const void* data, size_t size, qtd_document** document, char* message,
                                     size_t message_capacity);

/* The header values of an open document; the pointer lives as long as it. */
QTD_API const qtd_document_info* qtd_document_get_info(const qtd_document* document);

/* Chunk `index` (0 to chunk_count - 1) into *chunk; QTD_ERROR_INVALID_ARGUMENT
 * for an index out of range. */
QTD_API qtd_status qtd_document_get_chunk(const qtd_document* document, size_t index, qtd_chunk* chunk);

/* Hands the stored text to `write` in order: the chunks joined and, in
 * storage LZW, decoded. The LZW payload must be exactly one code stream and
 * the text exactly SIZEUNPACK bytes long; a demonstration document gives
 * its field's content. A text that is longer than SIZEUNPACK is stopped
 * there, with *text_size equal to SIZEUNPACK. Statuses: those of qtd_lzw_decompress() (a damaged payload),
 * QTD_ERROR_MALFORMED (the payload is not exactly one stream: bytes after
 * its end, or fewer bytes than (bits of its codes) / 8 + 1),
 * QTD_ERROR_SIZE_MISMATCH, QTD_ERROR_NO_MEMORY. To check a document
 * without keeping its text, pass a write function that drops the bytes. */
QTD_API qtd_status qtd_document_text(const qtd_document* document, qtd_write_fn write, void* context,
                                     uint64_t* text_size);

/* Closes a document; NULL is ignored. */
QTD_API void qtd_document_free(qtd_document* document);

/* Changes the values of a converted document in place: each non-NULL
 * member of `metadata` fills its slot of the `size` bytes at `data` as
 * qtd_document_build() stores a chosen value; nothing else changes.
 * Statuses: QTD_OK, QTD_ERROR_VALUE_TOO_LONG (a value longer than
 * QTD_VALUE_MAX bytes), QTD_ERROR_MALFORMED (the layout is not one that
 * qtd_document_open() accepts), QTD_ERROR_INVALID_ARGUMENT (a NULL pointer,
 * or the demonstration document, which holds no values), QTD_ERROR_NO_MEMORY.
 * On failure not a byte is changed. The payload is not read: check it with
 * qtd_document_text() first where it matters. */
QTD_API qtd_status qtd_document_set_metadata(void* data, size_t size, const qtd_metadata* metadata);

#ifdef __cplusplus
}
#endif

#endif /* QTD_H */
