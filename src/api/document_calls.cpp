// The C interface's documents: built from a text, opened, read field by
// field and chunk by chunk, and their text decoded.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "api/api.h"

static_assert(sizeof(qtd_field::name) == FIELD_TEXT_SIZE && QTD_VALUE_MAX + 1 == FIELD_TEXT_SIZE);
static_assert(int{QTD_PART_CHUNK} == int{PART_CHUNK} && int{QTD_PART_REST} == int{PART_REST});
// The public names of the storage modes: a new mode of the table gets its
// QTD_STORAGE_ constant in qtd.h and its line in magic/qtd.magic (the docs
// test checks the magic entry of every mode qtd pack offers).
static_assert(STORAGE_MODE_COUNT == 2 && int{QTD_STORAGE_TEXT} == int{MODE_TEXT} && int{QTD_STORAGE_LZW} == int{MODE_LZW},
              "every storage mode has its QTD_STORAGE_ constant in qtd.h");
static_assert(QTD_CHUNK_SIZE == FIELD_CHUNK_SIZE && QTD_CHUNKS_MAX == MAX_CHUNKS);
static_assert(QTD_TABLE_NAME_SIZE == TABLE_NAME_SIZE && QTD_FIELDS == BUILTIN_FIELD_COUNT &&
              QTD_FIELD_INFO_SIZE == FIELD_INFO_SIZE && QTD_HEADER_SIZE == HEADER_SIZE &&
              QTD_FIELD_HEAD_SIZE == FIELD_DATA_HEAD_SIZE && QTD_METADATA_FIELDS == METADATA_FIELD_COUNT &&
              QTD_DOCUMENT_HEAD_SIZE == DOCUMENT_HEAD_SIZE);
static_assert(QTD_PAYLOAD_MAX == MAX_PAYLOAD_SIZE && QTD_DOCUMENT_MAX == MAX_DOCUMENT_SIZE &&
              QTD_DOCUMENT_SIZE(0) == document_size(0) && QTD_DOCUMENT_SIZE(65535) == document_size(65535));

// The bytes of a document opened with qtd_document_open_from(): the
// caller's read_at, fetched from whole.
struct CallerBytes {
  qtd_read_at_fn read_at;
  void* context;
  uint64_t size;
};

struct qtd_document {
  const uint8_t* data;  // nullptr: read through `caller`
  DocumentLayout layout;
  qtd_document_info info;
  CallerBytes caller = {};
};

namespace {

// The bytes qtd_document_open_from() reads first.
constexpr size_t HEAD_READ = 4096;
static_assert(HEAD_READ >= DOCUMENT_HEAD_SIZE + FIELD_DATA_HEAD_SIZE);

// Exactly `size` bytes at `offset` from the caller, in as many calls as it
// takes; an end before them (a file cut short) is a failure.
bool fetch_from_caller(void* context, uint64_t offset, uint8_t* data, size_t size) {
  const auto* caller = static_cast<const CallerBytes*>(context);
  if (offset > caller->size || size > caller->size - offset) return false;
  for (size_t got = 0; got < size;) {
    const ptrdiff_t n = caller->read_at(caller->context, offset + got, data + got, size - got);
    if (n <= 0 || static_cast<size_t>(n) > size - got) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Fills the header values of a document whose layout has been read.
void fill_info(qtd_document* doc) {
  const DocumentLayout& layout = doc->layout;
  qtd_document_info& info = doc->info;
  info.demo = layout.demo ? 1 : 0;
  info.storage = static_cast<int>(layout.mode);
  std::snprintf(info.table_name, sizeof info.table_name, "%s", layout.table_name.c_str());
  info.field_count = layout.field_infos.size();
  info.secondary_key = layout.secondary_key;
  info.text_size = layout.demo ? layout.payload_size : layout.size_unpack;
  info.payload_size = layout.payload_size;
  info.chunk_count = layout.chunks.size();
}

void put_message(char* message, size_t capacity, const std::string& text) {
  if (message != nullptr && capacity > 0) std::snprintf(message, capacity, "%s", text.c_str());
}

// What qtd_document_get_info() gives for the converted document of these
// sizes, from the header every converted document has.
qtd_document_info converted_info(uint64_t payload_size, uint64_t text_size, StorageMode mode) {
  // A scratch header, filled by the document layer, so that the table name, field count and
  // secondary key come from there and are not repeated here.
  DocumentTable header = {};
  fill_document_header(&header);
  // Zeroed, which leaves `demo` at 0.
  qtd_document_info info = {};
  info.storage = static_cast<int>(mode);
  std::snprintf(info.table_name, sizeof info.table_name, "%s", header.TableName);
  info.field_count = header.NumberofFieldnInfos;
  info.secondary_key = header.SecondarKeyField;
  info.text_size = text_size;
  info.payload_size = payload_size;
  info.chunk_count = static_cast<size_t>(chunk_count(payload_size));
  return info;
}

// The caller's values as the layout takes them.
qtd_status chosen_values(const qtd_value* given, size_t count, DocumentValues* values) {
  *values = {};
  if (given == nullptr && count != 0) return QTD_ERROR_INVALID_ARGUMENT;
  // The whole list is checked for null pointers before any name is looked up. An unknown name
  // followed by an entry without text therefore gives QTD_ERROR_INVALID_ARGUMENT, not
  // QTD_ERROR_NOT_SETTABLE.
  for (size_t k = 0; k < count; ++k) {
    if (given[k].field == nullptr || given[k].text == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  }
  for (size_t k = 0; k < count; ++k) {
    const FieldDefinition* row = find_field(given[k].field);
    if (row == nullptr || !row->settable) return QTD_ERROR_NOT_SETTABLE;
    // A null pointer marks a field not given yet. Null texts were refused above, so even an empty
    // string counts as set.
    if (values->text[row->id] != nullptr) return QTD_ERROR_INVALID_ARGUMENT;  // set twice
    // Only the pointer is kept, so the caller's strings must stay valid until the call is done.
    values->text[row->id] = given[k].text;
  }
  switch (check_values(values)) {
    case VALUES_OK: return QTD_OK;
    case VALUE_TOO_LONG: return QTD_ERROR_VALUE_TOO_LONG;
    case VALUE_NOT_SETTABLE: break;
  }
  return QTD_ERROR_NOT_SETTABLE;
}

// The caller's read function as a text source.
struct CallerSource {
  qtd_read_fn read;
  void* context;
};

ptrdiff_t read_from_caller(void* context, uint8_t* data, size_t capacity) {
  const auto* caller = static_cast<const CallerSource*>(context);
  return caller->read(caller->context, data, capacity);
}

// Runs the mode's encoder over what `read` supplies, the payload to `sink`.
CodingResult code_from(const StorageModeRow& row, qtd_read_fn read, void* context, ByteSink sink,
                       CodingOptions options) {
  void* const encoder = row.encoder.create();
  if (encoder == nullptr) return {CODING_NO_MEMORY, 0, 0};
  CallerSource caller = {read, context};
  const CodingResult result = code_text(row.encoder, encoder, {read_from_caller, nullptr, &caller}, sink, options);
  row.encoder.destroy(encoder);
  return result;
}

// The whole payload, held by the encoder to the end, built into the
// document: written straight into the caller's block, so that a large
// payload is copied once and no second block of its size is touched.
struct BuiltDocument {
  StorageMode mode;
  const DocumentValues* values;
  uint64_t text_size;
  uint8_t* bytes;
  size_t size;
};

bool build_around(void* context, const uint8_t* payload, size_t payload_size) {
  auto* built = static_cast<BuiltDocument*>(context);
  const size_t size = static_cast<size_t>(::document_size(payload_size));
  built->bytes = static_cast<uint8_t*>(std::malloc(size));
  if (built->bytes == nullptr) return false;
  lzw_advise_huge_pages(built->bytes, size);
  write_document_into(built->bytes, payload, payload_size, built->text_size, built->mode, built->values);
  built->size = size;
  return true;
}

// Counts the text as it is read, for the document's SIZEUNPACK, which the
// sink that builds it needs before code_text returns.
struct CountedRead {
  qtd_read_fn read;
  void* context;
  uint64_t* count;
};

ptrdiff_t read_counted(void* context, void* buffer, size_t capacity) {
  const auto* counted = static_cast<const CountedRead*>(context);
  const ptrdiff_t got = counted->read(counted->context, buffer, capacity);
  if (got > 0) *counted->count += static_cast<uint64_t>(got);
  return got;
}

qtd_status encode_text(const StorageModeRow& row, qtd_read_fn read, void* context, const DocumentValues& values,
                       void** document, size_t* document_size) {
  BuiltDocument built = {row.mode, &values, 0, nullptr, 0};
  CountedRead counted = {read, context, &built.text_size};
  CodingOptions options;
  options.hold = true;
  const CodingResult result = code_from(row, read_counted, &counted, {build_around, &built}, options);
  // The one refusal of this sink is its allocation.
  if (result.status == CODING_OUTPUT_FAILED) return QTD_ERROR_NO_MEMORY;
  if (result.status != CODED) return from_coding(result.status);
  *document = built.bytes;
  *document_size = built.size;
  return QTD_OK;
}

// The caller's write function as the document layer's positional sink.
struct CallerSink {
  qtd_write_at_fn write_at;
  void* context;
};

bool write_to_caller(void* context, uint64_t offset, const uint8_t* data, size_t size) {
  const auto* caller = static_cast<const CallerSink*>(context);
  // The caller's function reports success with any value other than 0.
  return caller->write_at(caller->context, offset, data, size) != 0;
}

// The payload placed in the document as it settles, gathered into large
// writes.
struct PlacedSink {
  PayloadPlacement placement;
  PositionalSink sink;
  uint8_t* staging;
};

bool place_settled(void* context, const uint8_t* payload, size_t size) {
  auto* placed = static_cast<PlacedSink*>(context);
  return place_payload_gathered(&placed->placement, payload, size, placed->staging, placed->sink);
}

qtd_status write_text(const StorageModeRow& row, qtd_read_fn read, void* context, const DocumentValues& values,
                      PositionalSink sink, bool threads, qtd_document_info* info) {
  const std::unique_ptr<uint8_t[]> staging(new (std::nothrow) uint8_t[GATHER_BYTES]);
  if (staging == nullptr) return QTD_ERROR_NO_MEMORY;
  PlacedSink placed = {{row.mode, 0}, sink, staging.get()};
  CodingOptions options;
  options.threads = threads;
  const CodingResult result = code_from(row, read, context, {place_settled, &placed}, options);
  if (result.status != CODED) return from_coding(result.status);
  if (!finish_placed_payload(placed.placement, result.text_size, &values, sink)) return QTD_ERROR_OUTPUT;
  *info = converted_info(result.payload_size, result.text_size, row.mode);
  return QTD_OK;
}

// The text of an open document through `sink`.
qtd_status decode_text(const qtd_document* document, const qtd_options* options, TextSink* sink) {
  const DocumentLayout& layout = document->layout;
  // The demonstration document's one field is handed on as it is.
  const StorageModeRow& row = STORAGE_MODES[layout.demo ? MODE_TEXT : layout.mode];
  ChunkedPayload payload = {document->data, &layout.chunks, layout.payload_size};
  if (document->data == nullptr) payload.fetch = {fetch_from_caller, const_cast<CallerBytes*>(&document->caller)};
  const PayloadResult result =
      row.decode(chunked_payload_reader(&payload), layout.payload_size, text_sink(sink), threads_allowed(options));
  // Only the caller's read_at fails to read; memory never does.
  qtd_status status = result.status == LZW_INPUT_ERROR ? QTD_ERROR_INPUT : from_lzw(result.status);
  if (status == QTD_OK && !result.exact) status = QTD_ERROR_MALFORMED;
  if (sink->over_limit) status = QTD_ERROR_SIZE_MISMATCH;  // the sink stopped the decoder
  if (status == QTD_OK && sink->taken != document->info.text_size) status = QTD_ERROR_SIZE_MISMATCH;
  if (sink->no_memory) status = QTD_ERROR_NO_MEMORY;
  return status;
}

}  // namespace

// Follows the contract of a caller's reader: it returns the bytes copied, and 0 at the end. A text
// of 70000 bytes read in pieces of 65536 gives 65536, then 4464, then 0.
ptrdiff_t read_memory_text(void* context, void* buffer, size_t capacity) {
  auto* text = static_cast<MemoryText*>(context);
  const size_t n = std::min(capacity, text->left);
  // An empty text may have a null pointer, which must not reach memcpy().
  if (n != 0) std::memcpy(buffer, text->data, n);
  text->data += n;
  text->left -= n;
  return static_cast<ptrdiff_t>(n);
}

extern "C" {

qtd_status qtd_document_build(const void* text, size_t size, int storage, const qtd_value* values, size_t value_count,
                              const qtd_options* options, void** document, size_t* document_size) {
  // Only the text pointer is checked here, as the reader could not report it. The outputs are
  // cleared because qtd_document_build_from(), which otherwise does so, is not reached.
  if (text == nullptr && size != 0) {
    if (document != nullptr) *document = nullptr;
    if (document_size != nullptr) *document_size = 0;
    return QTD_ERROR_INVALID_ARGUMENT;
  }
  MemoryText rest = {static_cast<const uint8_t*>(text), size};
  return qtd_document_build_from(read_memory_text, &rest, storage, values, value_count, options, document,
                                 document_size);
}

qtd_status qtd_document_build_from(qtd_read_fn read, void* context, int storage, const qtd_value* values,
                                   size_t value_count, const qtd_options* options, void** document,
                                   size_t* document_size) {
  if (document != nullptr) *document = nullptr;
  if (document_size != nullptr) *document_size = 0;
  if (read == nullptr || document == nullptr || document_size == nullptr || storage < 0 ||
      static_cast<uint32_t>(storage) >= STORAGE_MODE_COUNT || !options_valid(options))
    return QTD_ERROR_INVALID_ARGUMENT;
  DocumentValues chosen;
  const qtd_status checked = chosen_values(values, value_count, &chosen);
  if (checked != QTD_OK) return checked;
  return encode_text(STORAGE_MODES[storage], read, context, chosen, document, document_size);
}

qtd_status qtd_document_write_from(qtd_read_fn read, void* read_context, int storage, const qtd_value* values,
                                   size_t value_count, const qtd_options* options, qtd_write_at_fn write_at,
                                   void* write_context, qtd_document_info* info) {
  qtd_document_info written = {};
  if (info != nullptr) *info = written;
  if (read == nullptr || write_at == nullptr || storage < 0 || static_cast<uint32_t>(storage) >= STORAGE_MODE_COUNT ||
      !options_valid(options))
    return QTD_ERROR_INVALID_ARGUMENT;
  DocumentValues chosen;
  const qtd_status checked = chosen_values(values, value_count, &chosen);
  if (checked != QTD_OK) return checked;
  CallerSink caller = {write_at, write_context};
  const PositionalSink sink = {write_to_caller, &caller};
  // Threads of the library's own only when the call allows them.
  const qtd_status status =
      write_text(STORAGE_MODES[storage], read, read_context, chosen, sink, threads_allowed(options) > 1, &written);
  if (status == QTD_OK && info != nullptr) *info = written;
  return status;
}

// Changes the caller's bytes in place. The values and the document's structure are both checked
// first, so a refused call leaves the bytes as they were.
qtd_status qtd_document_set_metadata(void* data, size_t size, const qtd_value* values, size_t value_count) {
  if (data == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  DocumentValues chosen;
  const qtd_status checked = chosen_values(values, value_count, &chosen);
  if (checked != QTD_OK) return checked;
  return allocating([&] {
    auto* bytes = static_cast<uint8_t*>(data);
    DocumentLayout layout;
    // read_document() wants a place for its message, but this call has no way to pass it on and
    // returns the status alone.
    std::string error;
    if (!read_document(bytes, size, &layout, &error)) return QTD_ERROR_MALFORMED;
    // The demonstration document offers no metadata values; qtd_document_value() returns null for
    // it too.
    if (layout.demo) return QTD_ERROR_INVALID_ARGUMENT;
    set_document_values(bytes, chosen);
    return QTD_OK;
  });
}

qtd_status qtd_document_open(const void* data, size_t size, qtd_document** document, char* message,
                             size_t message_capacity) {
  if (document != nullptr) *document = nullptr;
  if (message != nullptr && message_capacity > 0) message[0] = '\0';
  if ((data == nullptr && size != 0) || document == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  return allocating([&] {
    auto* doc = new qtd_document();
    doc->data = static_cast<const uint8_t*>(data);
    std::string error;
    static const uint8_t nothing = 0;
    if (!read_document(size != 0 ? doc->data : &nothing, size, &doc->layout, &error)) {
      put_message(message, message_capacity, error);
      delete doc;
      return QTD_ERROR_MALFORMED;
    }
    fill_info(doc);
    *document = doc;
    return QTD_OK;
  });
}

qtd_status qtd_document_open_from(qtd_read_at_fn read_at, void* context, uint64_t size, qtd_document** document,
                                  char* message, size_t message_capacity) {
  if (document != nullptr) *document = nullptr;
  if (message != nullptr && message_capacity > 0) message[0] = '\0';
  if (read_at == nullptr || document == nullptr || size > SIZE_MAX) return QTD_ERROR_INVALID_ARGUMENT;
  return allocating([&] {
    std::unique_ptr<qtd_document> doc(new qtd_document());
    doc->data = nullptr;
    doc->caller = {read_at, context, size};
    // The first HEAD_READ bytes in one read (the header, the metadata items
    // and the first chunk's head, and all of a small document); the other
    // chunks' heads and the end as the layout reaches them.
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, HEAD_READ)));
    if (!fetch_from_caller(&doc->caller, 0, head.data(), head.size())) return QTD_ERROR_INPUT;
    const DocumentSource source = {head.data(), head.size(), {fetch_from_caller, &doc->caller}};
    std::string error;
    switch (read_document_from(source, static_cast<size_t>(size), &doc->layout, &error)) {
      case DOCUMENT_SOUND: break;
      case DOCUMENT_MALFORMED: put_message(message, message_capacity, error); return QTD_ERROR_MALFORMED;
      case DOCUMENT_UNREAD: return QTD_ERROR_INPUT;
    }
    fill_info(doc.get());
    *document = doc.release();
    return QTD_OK;
  });
}

const qtd_document_info* qtd_document_get_info(const qtd_document* document) {
  // Points into the handle, so it is valid until qtd_document_free().
  return document != nullptr ? &document->info : nullptr;
}

qtd_status qtd_document_get_field(const qtd_document* document, size_t index, qtd_field* field) {
  if (field != nullptr) *field = {};
  // The null tests come before the index test, which reads the layout through the handle.
  if (document == nullptr || field == nullptr || index >= document->layout.field_infos.size())
    return QTD_ERROR_INVALID_ARGUMENT;
  const QtdFieldInfo& info = document->layout.field_infos[index];
  field->id = info.id;
  // Copies the full slot, whose size the assertion at the top of the file ties to the public
  // struct's.
  std::memcpy(field->name, info.name, FIELD_TEXT_SIZE);
  field->type = info.type;
  return QTD_OK;
}

const char* qtd_document_value(const qtd_document* document, unsigned id) {
  if (document == nullptr || document->layout.demo || id >= METADATA_FIELD_COUNT) return nullptr;
  // The string belongs to the handle and must not be freed by the caller.
  return document->layout.metadata[id].c_str();
}

qtd_status qtd_document_get_chunk(const qtd_document* document, size_t index, qtd_chunk* chunk) {
  if (chunk != nullptr) *chunk = {};
  if (document == nullptr || chunk == nullptr || index >= document->layout.chunks.size())
    return QTD_ERROR_INVALID_ARGUMENT;
  const DocumentChunk& c = document->layout.chunks[index];
  *chunk = {c.offset, c.len, c.id, c.type};
  return QTD_OK;
}

qtd_status qtd_document_text(const qtd_document* document, const qtd_options* options, qtd_write_fn write,
                             void* context, uint64_t* text_size) {
  if (text_size != nullptr) *text_size = 0;
  if (document == nullptr || !options_valid(options)) return QTD_ERROR_INVALID_ARGUMENT;
  TextSink sink = {write, context, document->info.text_size};
  const qtd_status status = decode_text(document, options, &sink);
  if (text_size != nullptr) *text_size = sink.taken;
  return status;
}

qtd_status qtd_document_text_alloc(const qtd_document* document, const qtd_options* options, size_t max_size,
                                   void** text, size_t* text_size) {
  if (text != nullptr) *text = nullptr;
  if (text_size != nullptr) *text_size = 0;
  if (document == nullptr || text == nullptr || text_size == nullptr || !options_valid(options))
    return QTD_ERROR_INVALID_ARGUMENT;
  const uint64_t size = document->info.text_size;
  if (size > max_size) return QTD_ERROR_LIMIT;
  // SIZEUNPACK is the document's own claim: the buffer starts at the
  // payload's size at most (a TEXT payload's exact length) and grows with
  // the text, so that a short payload that claims a vast text takes no
  // memory for it and ends as the size mismatch it is.
  TextSink sink = {nullptr, nullptr, size};
  sink.grow = true;
  sink.capacity = static_cast<size_t>(std::min<uint64_t>(size, document->info.payload_size));
  sink.buffer = static_cast<uint8_t*>(std::malloc(size != 0 ? sink.capacity : 1));
  if (sink.buffer == nullptr) return QTD_ERROR_NO_MEMORY;
  qtd_status status = decode_text(document, options, &sink);
  if (status == QTD_OK && !hand_over_text(&sink, text, text_size)) status = QTD_ERROR_NO_MEMORY;
  std::free(sink.buffer);
  return status;
}

qtd_status qtd_document_check(const qtd_document* document, const qtd_options* options, char* message,
                              size_t message_capacity) {
  if (message != nullptr && message_capacity > 0) message[0] = '\0';
  uint64_t text_size = 0;
  // No write function: the text is decoded and dropped.
  const qtd_status status = qtd_document_text(document, options, nullptr, nullptr, &text_size);
  // These statuses leave the message empty. A null document comes back as
  // QTD_ERROR_INVALID_ARGUMENT and so returns here, before `document` is used below.
  if (status == QTD_OK || status == QTD_ERROR_NO_MEMORY || status == QTD_ERROR_INVALID_ARGUMENT ||
      message == nullptr || message_capacity == 0)
    return status;
  const uint64_t expected = document->info.text_size;
  // For a recorded size of 100, a text of 90 bytes is reported as holding 90 bytes, and one of 120
  // as holding more than 100, because counting stopped there.
  if (status == QTD_ERROR_SIZE_MISMATCH) {
    // The decoder stops at SIZEUNPACK: a text that reached it is longer.
    std::snprintf(message, message_capacity, "SIZEUNPACK: %llu, but the text holds %s%llu bytes",
                  static_cast<unsigned long long>(expected), text_size == expected ? "more than " : "",
                  static_cast<unsigned long long>(text_size));
  } else {
    // The offset is where the first chunk starts, or 0 without chunks; it does not locate the bad
    // code within the stream.
    std::snprintf(message, message_capacity, "offset %llu: CONTENT: %s",
                  static_cast<unsigned long long>(document->layout.chunks.empty() ? 0 : document->layout.chunks[0].offset),
                  qtd_status_text(status));
  }
  return status;
}

qtd_status qtd_document_parts(const void* data, size_t size, qtd_part** parts, size_t* count) {
  if (parts != nullptr) *parts = nullptr;
  if (count != nullptr) *count = 0;
  if ((data == nullptr && size != 0) || parts == nullptr || count == nullptr) return QTD_ERROR_INVALID_ARGUMENT;
  return allocating([&] {
    const std::vector<DocumentPart> found = document_parts(static_cast<const uint8_t*>(data), size);
    if (found.empty()) return QTD_OK;
    auto* out = static_cast<qtd_part*>(std::calloc(found.size(), sizeof(qtd_part)));
    if (out == nullptr) return QTD_ERROR_NO_MEMORY;
    for (size_t k = 0; k < found.size(); ++k) {
      out[k].offset = found[k].offset;
      out[k].length = found[k].length;
      out[k].kind = static_cast<int>(found[k].kind);
      out[k].index = found[k].index;
      std::snprintf(out[k].name, sizeof out[k].name, "%s", part_name(found[k]).c_str());
    }
    *parts = out;
    *count = found.size();
    return QTD_OK;
  });
}

// Null is accepted, as delete ignores it. The caller's document bytes stay untouched, but pointers
// obtained from the handle's info and values end with it.
void qtd_document_free(qtd_document* document) { delete document; }

}  // extern "C"
