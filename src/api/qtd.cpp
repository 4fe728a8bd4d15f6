// The C interface of libqtd over the codec and the document layout. No
// exception leaves it: allocation failures become QTD_ERROR_NO_MEMORY, or
// traps in a build without exceptions.
#include "qtd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "document/document.h"
#include "lzw/lzw.h"

// Turns C calls into runs of the encoder, the decoder and the document parser, and their results
// into qtd_status values. Building pulls text from a read callback through the encoder of the
// chosen storage mode, then wraps the payload in a malloc'ed document. Opening parses a document
// once into a handle, from which the info, the chunks and the text are served afterwards. The
// handle borrows the document's bytes, so they must outlive it. Finished blocks go back through
// qtd_free(), handles through qtd_document_free().
static_assert(sizeof(qtd_field::name) == FIELD_TEXT_SIZE && QTD_VALUE_MAX + 1 == FIELD_TEXT_SIZE);
// qtd_document_open() copies up to BUILTIN_FIELD_COUNT fields into this array, so the public array
// must have exactly that many places.
static_assert(sizeof(qtd_document_info::fields) / sizeof(qtd_field) == BUILTIN_FIELD_COUNT);
// The storage values are converted by plain casts and index STORAGE_MODES, so both enums must
// agree number for number. A third mode has to be added on both sides.
static_assert(int{QTD_STORAGE_TEXT} == int{MODE_TEXT} && int{QTD_STORAGE_LZW} == int{MODE_LZW} && STORAGE_MODE_COUNT == 2);
static_assert(QTD_PAYLOAD_MAX == MAX_PAYLOAD_SIZE && QTD_DOCUMENT_MAX == MAX_DOCUMENT_SIZE);

struct qtd_document {
  const uint8_t* data;
  // Filled once by qtd_document_open(). Its chunks refer to places in `data`, and
  // qtd_document_text() reads the payload through both.
  DocumentLayout view;
  // A copy for the caller, made at opening. Changing the document's bytes later, as
  // qtd_document_set_metadata() does, doesn't alter it.
  qtd_document_info info;
};

namespace {

qtd_status from_lzw(LzwStatus status) {
  switch (status) {
    case LZW_OK: return QTD_OK;
    case LZW_TRUNCATED:
    case LZW_INPUT_ERROR: return QTD_ERROR_TRUNCATED;  // the library's sources are memory: they never fail
    case LZW_CORRUPT: return QTD_ERROR_CORRUPT;
    case LZW_OVERFLOW: return QTD_ERROR_OVERFLOW;
    case LZW_OUTPUT_ERROR: return QTD_ERROR_OUTPUT;
    // Leaves the switch for the return below, which also answers for a value outside the enum.
    case LZW_NO_MEMORY: break;
  }
  return QTD_ERROR_NO_MEMORY;
}

// Runs the body of a call that allocates through the standard library.
// With exceptions a failed allocation becomes QTD_ERROR_NO_MEMORY; built
// without them (-fno-exceptions, as for WebAssembly) it traps where it fails.
template <typename Body>
qtd_status allocating(Body body) {
#if defined(__cpp_exceptions)
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return QTD_ERROR_NO_MEMORY;
  }
#else
  return body();
#endif
}

// Keeps at most size - 1 bytes and always ends the slot with a NUL; a longer text is cut, not
// refused.
void copy_text(char* slot, size_t size, const std::string& text) {
  std::snprintf(slot, size, "%s", text.c_str());
}

// The caller's write function behind the codec's sink.
struct CallerSink {
  qtd_write_fn write;
  void* context;
  uint64_t limit;  // bytes the caller takes at most
  // Counts bytes offered to the caller, including a piece that its write function then refuses.
  uint64_t taken;
  bool over_limit;
};

// Returning false stops the decoder. With limit 10 and taken 8, a piece of 5 bytes has room for 2:
// those 2 are written, taken becomes 10, over_limit is set and the result is false. A piece that
// fits exactly returns true, and only a further byte trips the limit.
bool to_caller(void* context, const uint8_t* data, size_t size) {
  auto* sink = static_cast<CallerSink*>(context);
  // A text longer than its document says is cut at that length.
  const uint64_t room = sink->limit - sink->taken;
  const size_t take = size > room ? static_cast<size_t>(room) : size;
  sink->over_limit = take < size;
  sink->taken += take;
  // A zero from the caller's function means failure. Without a function the bytes are only
  // counted, which lets qtd_document_text() measure and check a text without delivering it.
  if (take != 0 && sink->write != nullptr && sink->write(sink->context, data, take) == 0) return false;
  return !sink->over_limit;
}

// The values of `metadata` (NULL: all defaults) as the layout takes them.
DocumentValues chosen_values(const qtd_metadata* metadata) {
  // Starts from empty values, so the fields not assigned below, and all of them without metadata,
  // are left to the layout's defaults.
  DocumentValues values = {};
  if (metadata == nullptr) return values;
  values.text[FIELD_DOCNAME] = metadata->docname;
  values.text[FIELD_AUTHOR] = metadata->author;
  values.text[FIELD_PUBLISHER] = metadata->publisher;
  values.text[FIELD_DATE] = metadata->date;
  return values;
}

// Builds the document around a payload and gives the caller its own copy.
qtd_status hand_over_document(const uint8_t* payload, size_t payload_size, uint64_t text_size, StorageMode mode,
                              const DocumentValues* values, void** document, size_t* document_size) {
  // The build loop checks the payload only after updates; this check covers its final size, after
  // the encoder has finished.
  if (payload_size > MAX_PAYLOAD_SIZE) return QTD_ERROR_TOO_LARGE;
  // Written straight into the caller's block: a large payload is copied
  // once, and no second block of its size is touched.
  const size_t size = static_cast<size_t>(::document_size(payload_size));
  // Must come from malloc, since the caller releases it with qtd_free(). The caller's pointers are
  // set only once the document is complete.
  auto* out = static_cast<uint8_t*>(std::malloc(size));
  if (out == nullptr) return QTD_ERROR_NO_MEMORY;
  // Shared by both callbacks: `in` moves through the payload as it is read, `out` through the new
  // document as it is written.
  struct Cursor {
    const uint8_t* in;
    uint8_t* out;
  } cursor = {payload, out};
  const auto read = [](void* context, uint8_t* data, size_t n) {
    auto* c = static_cast<Cursor*>(context);
    if (n != 0) std::memcpy(data, c->in, n);
    c->in += n;
    return true;
  };
  const auto write = [](void* context, const uint8_t* data, size_t n) {
    auto* c = static_cast<Cursor*>(context);
    if (n != 0) std::memcpy(c->out, data, n);
    c->out += n;
    return true;
  };
  write_converted_document(payload_size, text_size, mode, values, ByteSource{read, &cursor}, ByteSink{write, &cursor});
  *document = out;
  *document_size = size;
  return QTD_OK;
}

// A text in memory as the input of qtd_document_build_from().
struct MemoryText {
  const uint8_t* data;
  size_t left;
};

// Follows the qtd_read_fn convention: a count above zero is data, zero is the end. A text of
// 100000 bytes read in blocks of 65536 gives 65536, then 34464, then 0.
ptrdiff_t read_memory_text(void* context, void* buffer, size_t capacity) {
  auto* text = static_cast<MemoryText*>(context);
  const size_t n = std::min(capacity, text->left);
  if (n != 0) std::memcpy(buffer, text->data, n);
  text->data += n;
  text->left -= n;
  return static_cast<ptrdiff_t>(n);
}

// The piece of text qtd_document_build_from() asks its reader for.
constexpr size_t READ_BLOCK_SIZE = 1 << 16;

}  // namespace

extern "C" {

unsigned qtd_version_number(void) { return QTD_VERSION_NUMBER; }
const char* qtd_version_string(void) { return QTD_VERSION_STRING; }

// The strings are literals, so the caller must not free them. Numbers outside the enum reach the
// last return.
const char* qtd_status_text(qtd_status status) {
  switch (status) {
    case QTD_OK: return "ok";
    case QTD_ERROR_TRUNCATED: return "LZW stream ends without END_CODE";
    case QTD_ERROR_CORRUPT: return "LZW stream holds an impossible code";
    case QTD_ERROR_OVERFLOW: return "LZW stream overflows the dictionary";
    case QTD_ERROR_OUTPUT: return "the output could not be written";
    case QTD_ERROR_NO_MEMORY: return "out of memory";
    case QTD_ERROR_BUFFER_TOO_SMALL: return "the buffer is too small";
    case QTD_ERROR_TOO_LARGE: return "too large for a document";
    case QTD_ERROR_VALUE_TOO_LONG: return "a metadata value is longer than 20 bytes";
    case QTD_ERROR_MALFORMED: return "not a well-formed document";
    case QTD_ERROR_SIZE_MISMATCH: return "the text's length differs from SIZEUNPACK";
    case QTD_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case QTD_ERROR_INPUT: return "the input could not be read";
  }
  return "unknown status";
}

size_t qtd_lzw_compress_bound(size_t text_size) { return lzw_stream_bound(text_size); }

qtd_status qtd_lzw_compress(const void* text, size_t size, void* stream, size_t capacity, size_t* stream_size) {
  if ((text == nullptr && size != 0) || stream_size == nullptr || (stream == nullptr && capacity != 0))
    return QTD_ERROR_INVALID_ARGUMENT;
  LzwEncoder* encoder = lzw_encoder_create({0, nullptr});
  if (encoder == nullptr) return QTD_ERROR_NO_MEMORY;
  // Stands if either encoder call below fails; the later steps replace it.
  qtd_status status = QTD_ERROR_NO_MEMORY;
  if (lzw_encoder_update(encoder, static_cast<const uint8_t*>(text), size) && lzw_encoder_finish(encoder)) {
    size_t length = 0;
    const uint8_t* bytes = lzw_encoder_stream(encoder, &length);
    status = QTD_ERROR_BUFFER_TOO_SMALL;
    // The size is known only after encoding, so a short buffer is noticed here, with neither the
    // buffer nor *stream_size touched.
    if (length <= capacity) {
      std::memcpy(stream, bytes, length);
      *stream_size = length;
      status = QTD_OK;
    }
  }
  lzw_encoder_destroy(encoder);
  return status;
}

qtd_status qtd_lzw_decompress(const void* stream, size_t size, qtd_write_fn write, void* context,
                              uint64_t* text_size) {
  if ((stream == nullptr && size != 0) || write == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  // A bare stream states no text length, so the limit is set out of reach and only the caller's
  // function can stop the output.
  CallerSink sink = {write, context, UINT64_MAX, 0, false};
  const MemoryStream memory = {static_cast<const uint8_t*>(stream), size};
  const LzwResult result =
      lzw_decode_parallel(memory_reader(&memory), {to_caller, &sink}, {0, nullptr}, lzw_available_threads());
  // Set after a failed decode as well, so the caller can see how far the output got.
  if (text_size != nullptr) *text_size = result.output_size;
  return from_lzw(result.status);
}

qtd_status qtd_lzw_decompress_alloc(const void* stream, size_t size, void** text, size_t* text_size) {
  if ((stream == nullptr && size != 0) || text == nullptr || text_size == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  *text = nullptr;
  struct Buffer {
    uint8_t* data;
    size_t size;
    size_t capacity;
  } buffer = {nullptr, 0, 0};
  // Doubles the capacity from at least 4096 until the piece fits: a first piece of 5000 bytes
  // takes 4096 to 8192. The test before doubling keeps the capacity from wrapping around.
  const auto grow = [](void* context, const uint8_t* data, size_t n) {
    auto* b = static_cast<Buffer*>(context);
    if (n > b->capacity - b->size) {
      size_t capacity = b->capacity < 4096 ? 4096 : b->capacity;
      while (capacity - b->size < n) {
        if (capacity > SIZE_MAX / 2) return false;
        capacity *= 2;
      }
      auto* grown = static_cast<uint8_t*>(std::realloc(b->data, capacity));
      // A failed realloc leaves the old block alive and still in b->data, so the cleanup after
      // decoding frees it.
      if (grown == nullptr) return false;
      b->data = grown;
      b->capacity = capacity;
    }
    std::memcpy(b->data + b->size, data, n);
    b->size += n;
    return true;
  };
  const MemoryStream memory = {static_cast<const uint8_t*>(stream), size};
  const LzwResult result =
      lzw_decode_parallel(memory_reader(&memory), {grow, &buffer}, {0, nullptr}, lzw_available_threads());
  qtd_status status = from_lzw(result.status);
  if (status == QTD_ERROR_OUTPUT) status = QTD_ERROR_NO_MEMORY;  // only growing the buffer can refuse
  // An empty text never grows the buffer. One byte is allocated so that success always gives a
  // non-null pointer to pass to qtd_free().
  if (status == QTD_OK && buffer.data == nullptr && (buffer.data = static_cast<uint8_t*>(std::malloc(1))) == nullptr)
    status = QTD_ERROR_NO_MEMORY;
  if (status != QTD_OK) {
    std::free(buffer.data);
    return status;
  }
  *text = buffer.data;
  *text_size = buffer.size;
  return QTD_OK;
}

void qtd_free(void* memory) { std::free(memory); }

qtd_status qtd_document_build(const void* text, size_t size, qtd_storage storage, const qtd_metadata* metadata,
                              void** document, size_t* document_size) {
  if (text == nullptr && size != 0) return QTD_ERROR_INVALID_ARGUMENT;
  MemoryText rest = {static_cast<const uint8_t*>(text), size};
  return qtd_document_build_from(read_memory_text, &rest, storage, metadata, document, document_size);
}

qtd_status qtd_document_build_from(qtd_read_fn read, void* context, qtd_storage storage,
                                   const qtd_metadata* metadata, void** document, size_t* document_size) {
  // Cleared before any check, so every error return below leaves a null document and size 0.
  if (document != nullptr) *document = nullptr;
  if (document_size != nullptr) *document_size = 0;
  // A C caller can pass any integer as the enum, so the range is checked on an int before it
  // indexes STORAGE_MODES.
  const int mode = storage;
  if (read == nullptr || document == nullptr || document_size == nullptr || mode < 0 ||
      static_cast<uint32_t>(mode) >= STORAGE_MODE_COUNT)
    return QTD_ERROR_INVALID_ARGUMENT;
  const DocumentValues values = chosen_values(metadata);
  // Done before the first read, so an overlong value costs the caller none of its input.
  if (check_values(&values) != VALUES_OK) return QTD_ERROR_VALUE_TOO_LONG;
  const StorageModeRow& row = STORAGE_MODES[mode];
  void* encoder = row.encoder.create();
  if (encoder == nullptr) return QTD_ERROR_NO_MEMORY;
  // The encoder is made before this call and destroyed after it, so it is released even when an
  // allocation inside throws.
  const qtd_status status = allocating([&] {
    qtd_status status = QTD_OK;
    // The payload so far is checked against the limit after every piece,
    // so that it passes the limit by at most one piece.
    std::vector<uint8_t> block(READ_BLOCK_SIZE);
    uint64_t text_size = 0;
    for (;;) {
      const ptrdiff_t got = read(context, block.data(), block.size());
      // A count beyond the block would make the encoder read past its end, so it is treated as a
      // failed read. Short reads are fine; only 0 ends the text.
      if (got < 0 || static_cast<size_t>(got) > block.size()) {
        status = QTD_ERROR_INPUT;
        break;
      }
      if (got == 0) break;
      text_size += static_cast<uint64_t>(got);
      if (!row.encoder.update(encoder, block.data(), static_cast<size_t>(got))) {
        status = QTD_ERROR_NO_MEMORY;
        break;
      }
      size_t payload_size = 0;
      row.encoder.payload(encoder, &payload_size);
      if (payload_size > MAX_PAYLOAD_SIZE) {
        status = QTD_ERROR_TOO_LARGE;
        break;
      }
    }
    if (status == QTD_OK && !row.encoder.finish(encoder)) status = QTD_ERROR_NO_MEMORY;
    if (status == QTD_OK) {
      size_t payload_size = 0;
      const uint8_t* payload = row.encoder.payload(encoder, &payload_size);
      status = hand_over_document(payload, payload_size, text_size, row.mode, &values, document, document_size);
    }
    return status;
  });
  row.encoder.destroy(encoder);
  return status;
}

// Changes the document in place, without resizing it. Unlike in building, NULL metadata is an
// error here, while the bytes are parsed in full before any is overwritten.
qtd_status qtd_document_set_metadata(void* data, size_t size, const qtd_metadata* metadata) {
  if (data == nullptr || metadata == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  const DocumentValues values = chosen_values(metadata);
  if (check_values(&values) != VALUES_OK) return QTD_ERROR_VALUE_TOO_LONG;
  return allocating([&] {
    auto* bytes = static_cast<uint8_t*>(data);
    DocumentLayout layout;
    std::string error;
    if (!read_document(bytes, size, &layout, &error)) return QTD_ERROR_MALFORMED;
    if (layout.demo) return QTD_ERROR_INVALID_ARGUMENT;
    set_document_values(bytes, values);
    return QTD_OK;
  });
}

qtd_status qtd_document_open(const void* data, size_t size, qtd_document** document, char* message,
                             size_t message_capacity) {
  if ((data == nullptr && size != 0) || document == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  *document = nullptr;
  if (message != nullptr && message_capacity > 0) message[0] = '\0';
  return allocating([&] {
    // The parentheses zero the whole info, so field places not filled below stay zero.
    auto* doc = new qtd_document();
    doc->data = static_cast<const uint8_t*>(data);
    std::string error;
    // Gives the parser a valid address when the size is 0, as `data` may then be null.
    static const uint8_t nothing = 0;
    if (!read_document(size != 0 ? doc->data : &nothing, size, &doc->view, &error)) {
      if (message != nullptr && message_capacity > 0) std::snprintf(message, message_capacity, "%s", error.c_str());
      delete doc;
      return QTD_ERROR_MALFORMED;
    }
    const DocumentLayout& v = doc->view;
    qtd_document_info& info = doc->info;
    info.demo = v.demo ? 1 : 0;
    info.storage = static_cast<qtd_storage>(v.mode);
    copy_text(info.table_name, sizeof info.table_name, v.table_name);
    for (size_t k = 0; k < v.field_infos.size() && k < BUILTIN_FIELD_COUNT; ++k) {
      info.fields[k].id = v.field_infos[k].id;
      std::memcpy(info.fields[k].name, v.field_infos[k].name, FIELD_TEXT_SIZE);
      info.fields[k].type = v.field_infos[k].type;
    }
    info.secondary_key = v.secondary_key;
    // The order must match that of v.metadata, as the loop pairs them by index. The last metadata
    // entry has no slot.
    char* slots[METADATA_FIELD_COUNT - 1] = {info.version, info.mode,      info.docname, info.author,
                                             info.publisher, info.date};
    for (uint32_t i = 0; i + 1 < METADATA_FIELD_COUNT; ++i) copy_text(slots[i], FIELD_TEXT_SIZE, v.metadata[i]);
    // For an ordinary document this is the length it declares; only qtd_document_text() compares
    // it with the decoded text.
    info.text_size = v.demo ? v.payload_size : v.size_unpack;
    info.payload_size = v.payload_size;
    info.chunk_count = v.chunks.size();
    *document = doc;
    return QTD_OK;
  });
}

// The result points into the handle and is valid until qtd_document_free().
const qtd_document_info* qtd_document_get_info(const qtd_document* document) {
  return document != nullptr ? &document->info : nullptr;
}

qtd_status qtd_document_get_chunk(const qtd_document* document, size_t index, qtd_chunk* chunk) {
  if (document == nullptr || chunk == nullptr || index >= document->view.chunks.size())
    return QTD_ERROR_INVALID_ARGUMENT;
  const DocumentChunk& c = document->view.chunks[index];
  *chunk = {c.offset, c.len, c.id, c.type};
  return QTD_OK;
}

qtd_status qtd_document_text(const qtd_document* document, qtd_write_fn write, void* context, uint64_t* text_size) {
  if (document == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  const DocumentLayout& view = document->view;
  // Caps delivery at the declared length, so a stream that unpacks to more can't flood the caller.
  // The demonstration document has no such cap.
  CallerSink sink = {write, context, view.demo ? UINT64_MAX : view.size_unpack, 0, false};
  const ByteSink to = {to_caller, &sink};
  // The demonstration document's one field is handed on as it is.
  const StorageModeRow& row = STORAGE_MODES[view.demo ? MODE_TEXT : view.mode];
  const ChunkedPayload payload = {document->data, &view.chunks, view.payload_size};
  const PayloadResult result =
      row.decode(chunked_payload_reader(&payload), view.payload_size, to, lzw_available_threads());
  qtd_status status = from_lzw(result.status);
  if (status == QTD_OK && !result.exact) status = QTD_ERROR_MALFORMED;
  // Replaces whatever status the stopped decoder gave. With 10 bytes declared, a text of 12 ends
  // here after 10 are delivered; a text of 8 decodes without error and is caught by the next
  // check.
  if (sink.over_limit) status = QTD_ERROR_SIZE_MISMATCH;  // the sink stopped the decoder
  if (status == QTD_OK && !view.demo && sink.taken != view.size_unpack) status = QTD_ERROR_SIZE_MISMATCH;
  if (text_size != nullptr) *text_size = sink.taken;
  return status;
}

// Frees the handle alone; the document's bytes stay with the caller. NULL is allowed.
void qtd_document_free(qtd_document* document) { delete document; }

}  // extern "C"
