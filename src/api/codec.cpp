// The C interface's common calls and the LZW codec. No exception leaves
// it: allocation failures become QTD_ERROR_NO_MEMORY.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/api.h"

// Both decompress calls run the decoder over a memory stream into a TextSink and translate its
// status here, then let the sink's own flags override it where the sink can refuse. decode_text
// tests LZW_INPUT_ERROR before coming here, since a caller's read_at can fail where memory cannot.
// LZW_NO_MEMORY and any value not listed reach the last return.
qtd_status from_lzw(LzwStatus status) {
  switch (status) {
    case LZW_OK: return QTD_OK;
    case LZW_TRUNCATED:
    case LZW_INPUT_ERROR: return QTD_ERROR_TRUNCATED;  // the library's sources are memory: they never fail
    case LZW_CORRUPT: return QTD_ERROR_CORRUPT;
    case LZW_OVERFLOW: return QTD_ERROR_OVERFLOW;
    case LZW_OUTPUT_ERROR: return QTD_ERROR_OUTPUT;
    case LZW_NO_MEMORY: break;
  }
  return QTD_ERROR_NO_MEMORY;
}

// CODING_NO_MEMORY leaves the switch for the last return, as does any value without a case.
qtd_status from_coding(CodingStatus status) {
  switch (status) {
    case CODED: return QTD_OK;
    case CODING_INPUT_FAILED: return QTD_ERROR_INPUT;
    case CODING_TOO_LARGE: return QTD_ERROR_TOO_LARGE;
    case CODING_OUTPUT_FAILED: return QTD_ERROR_OUTPUT;
    case CODING_NO_MEMORY: break;
  }
  return QTD_ERROR_NO_MEMORY;
}

bool options_valid(const qtd_options* options) {
  return options == nullptr || record_size_valid(*options, QTD_OPTIONS_SIZE_3);
}

// Both 0 and 1 mean one thread. A request for 16 where 8 are available gives 8. The record's size
// must have passed options_valid before threads is read.
unsigned threads_allowed(const qtd_options* options) {
  if (options == nullptr || options->threads <= 1) return 1;
  return std::min(options->threads, lzw_available_threads());
}

namespace {

// Returning false stops the decoder. With limit 10 and 8 bytes taken, a block of 5 has 2 bytes
// stored, sets over_limit and is refused; a block of 2 fills the limit exactly and is accepted.
bool take_text(void* context, const uint8_t* data, size_t size) {
  auto* sink = static_cast<TextSink*>(context);
  // Cannot wrap, because taken never passes limit.
  const uint64_t room = sink->limit - sink->taken;
  const size_t take = size > room ? static_cast<size_t>(room) : size;
  sink->over_limit = take < size;
  if (take != 0 && sink->grow) {
    if (take > sink->capacity - sink->taken) {
      // Doubling starts at 4096 or the present capacity: with 4096 bytes of which 4000 are used, a
      // block of 5000 leads through 8192 to 16384. The step to SIZE_MAX keeps the doubling from
      // wrapping to a small number.
      size_t capacity = std::max<size_t>(sink->capacity, 4096);
      while (capacity - sink->taken < take) capacity = capacity > SIZE_MAX / 2 ? SIZE_MAX : capacity * 2;
      // The result stays apart from sink->buffer because a failed realloc leaves the old block
      // allocated, and the caller still has to free it through the sink.
      auto* grown = static_cast<uint8_t*>(std::realloc(sink->buffer, capacity));
      if (grown == nullptr) {
        sink->no_memory = true;
        return false;
      }
      sink->buffer = grown;
      sink->capacity = capacity;
    }
    std::memcpy(sink->buffer + sink->taken, data, take);
  } else if (take != 0 && sink->write != nullptr && sink->write(sink->context, data, take) == 0) {
    // A block the caller refuses is not added to taken.
    return false;
  }
  sink->taken += take;
  return !sink->over_limit;
}

}  // namespace

// The sink is borrowed by pointer, so it must outlive the decoding; the callers read its flags
// afterwards.
ByteSink text_sink(TextSink* sink) { return {take_text, sink}; }

bool hand_over_text(TextSink* sink, void** text, size_t* text_size) {
  // An empty text never made take_text allocate, so one byte is allocated here to give the caller
  // a pointer that is not NULL.
  if (sink->buffer == nullptr && (sink->buffer = static_cast<uint8_t*>(std::malloc(1))) == nullptr) return false;
  *text = sink->buffer;
  *text_size = static_cast<size_t>(sink->taken);
  // Ownership passes to the caller; the std::free(sink.buffer) that follows in the calling
  // function then does nothing.
  sink->buffer = nullptr;
  return true;
}

extern "C" {

unsigned qtd_version_number(void) { return QTD_VERSION_NUMBER; }
const char* qtd_version_string(void) { return QTD_VERSION_STRING; }

// Takes an int, so a number outside the enumeration is answered too. The texts are literals and
// must not be freed.
const char* qtd_status_text(int status) {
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
    case QTD_ERROR_NOT_SETTABLE: return "no field of that name takes a value from the caller";
    case QTD_ERROR_LIMIT: return "larger than the limit given";
    case QTD_ERROR_VALUE_INVALID: return "a value holds a control character, or a DATE names no real minute";
    default: return "unknown status";
  }
}

unsigned qtd_available_threads(void) { return lzw_available_threads(); }

unsigned qtd_build_features(void) {
  unsigned features = 0;
#if QTD_WITH_THREADS
  features |= QTD_BUILD_THREADS;
#endif
#if defined(__cpp_exceptions)
  features |= QTD_BUILD_EXCEPTIONS;
#endif
  return features;
}

size_t qtd_release_spare_tables(void) { return lzw_release_spare_tables(); }

// Releases what the library allocated with malloc, realloc or calloc: texts, built documents and
// part lists. An opened qtd_document comes from new and needs qtd_document_free.
void qtd_free(void* memory) { std::free(memory); }

size_t qtd_lzw_compress_bound(size_t text_size) { return lzw_stream_bound(text_size); }

qtd_status qtd_lzw_compress(const void* text, size_t size, void* stream, size_t capacity, size_t* stream_size) {
  if (stream_size != nullptr) *stream_size = 0;
  // NULL is accepted for an empty text, and for a stream buffer of capacity 0.
  if ((text == nullptr && size != 0) || stream_size == nullptr || (stream == nullptr && capacity != 0))
    return QTD_ERROR_INVALID_ARGUMENT;
  LzwEncoder* encoder = lzw_encoder_create(NO_TRACE);
  if (encoder == nullptr) return QTD_ERROR_NO_MEMORY;
  // Stays the answer when update or finish returns false.
  qtd_status status = QTD_ERROR_NO_MEMORY;
  if (lzw_encoder_update(encoder, static_cast<const uint8_t*>(text), size) && lzw_encoder_finish(encoder)) {
    size_t length = 0;
    const uint8_t* bytes = lzw_encoder_stream(encoder, &length);
    // The size is known only once the whole text is encoded. If it does not fit, the buffer is
    // left untouched and *stream_size remains 0.
    status = QTD_ERROR_BUFFER_TOO_SMALL;
    if (length <= capacity) {
      std::memcpy(stream, bytes, length);
      *stream_size = length;
      status = QTD_OK;
    }
  }
  // Reached on success and failure alike, and only after the copy, since the bytes are read from
  // the encoder.
  lzw_encoder_destroy(encoder);
  return status;
}

qtd_status qtd_lzw_decompress(const void* stream, size_t size, const qtd_options* options, qtd_write_fn write,
                              void* context, uint64_t* text_size) {
  if (text_size != nullptr) *text_size = 0;
  if ((stream == nullptr && size != 0) || write == nullptr || !options_valid(options))
    return QTD_ERROR_INVALID_ARGUMENT;
  // The largest limit there is: this call sets no bound on the text, so the write function has to
  // stop a stream that grows too long.
  TextSink sink = {write, context, UINT64_MAX};
  const MemoryStream memory = {static_cast<const uint8_t*>(stream), size};
  const LzwResult result =
      lzw_decode_parallel(memory_reader(&memory), text_sink(&sink), NO_TRACE, threads_allowed(options));
  // Set before the status is looked at, so a failed decode reports its output size too.
  if (text_size != nullptr) *text_size = result.output_size;
  return from_lzw(result.status);
}

qtd_status qtd_lzw_decompress_alloc(const void* stream, size_t size, const qtd_options* options, size_t max_size,
                                    void** text, size_t* text_size) {
  if (text != nullptr) *text = nullptr;
  if (text_size != nullptr) *text_size = 0;
  if ((stream == nullptr && size != 0) || text == nullptr || text_size == nullptr || !options_valid(options))
    return QTD_ERROR_INVALID_ARGUMENT;
  TextSink sink = {nullptr, nullptr, max_size};
  // With no write function, this flag makes take_text keep the bytes instead of dropping them.
  sink.grow = true;
  const MemoryStream memory = {static_cast<const uint8_t*>(stream), size};
  const LzwResult result =
      lzw_decode_parallel(memory_reader(&memory), text_sink(&sink), NO_TRACE, threads_allowed(options));
  qtd_status status = from_lzw(result.status);
  // The sink's flags say why it refused, which the decoder's status cannot. Memory comes last
  // because both can be set: with max_size 100, a first block of 200 sets over_limit before its
  // allocation fails.
  if (sink.over_limit) status = QTD_ERROR_LIMIT;
  if (sink.no_memory) status = QTD_ERROR_NO_MEMORY;
  if (status == QTD_OK && !hand_over_text(&sink, text, text_size)) status = QTD_ERROR_NO_MEMORY;
  // Frees the partial text after a failure.
  std::free(sink.buffer);
  return status;
}

size_t qtd_storage_count(void) { return STORAGE_MODE_COUNT; }

const char* qtd_storage_name(int storage) {
  // The sign is tested before the cast, so -1 from qtd_storage_find gives NULL.
  return storage >= 0 && static_cast<uint32_t>(storage) < STORAGE_MODE_COUNT ? STORAGE_MODES[storage].name : nullptr;
}

int qtd_storage_find(const char* name) {
  const StorageModeRow* row = name != nullptr ? find_storage_mode(name) : nullptr;
  return row != nullptr ? static_cast<int>(row->mode) : -1;
}

size_t qtd_field_count(void) { return BUILTIN_FIELD_COUNT; }

const char* qtd_field_name(unsigned id) { return id < BUILTIN_FIELD_COUNT ? FIELD_DEFINITIONS[id].name : nullptr; }

// Bounded by the metadata fields, not the built-in ones as in qtd_field_name, so an id can have a
// name and no default.
const char* qtd_field_default(unsigned id) {
  return id < METADATA_FIELD_COUNT ? FIELD_DEFINITIONS[id].default_value : nullptr;
}

int qtd_field_settable(unsigned id) { return id < BUILTIN_FIELD_COUNT && FIELD_DEFINITIONS[id].settable ? 1 : 0; }

// Returns -1 for NULL or an unknown name, since 0 is a valid id.
int qtd_field_find(const char* name) {
  const FieldDefinition* row = name != nullptr ? find_field(name) : nullptr;
  return row != nullptr ? static_cast<int>(row->id) : -1;
}

}  // extern "C"
