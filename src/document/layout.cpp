// Built-in tables, header operations and the byte layout of a converted
// document: written in order by one chunk loop, or placed at its offsets
// while the payload arrives.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "document/layout.h"

const FieldDefinition FIELD_DEFINITIONS[BUILTIN_FIELD_COUNT] = {
    {FIELD_VERSION, "VERSION", "0.1 ALPHA"},       {FIELD_MODE, "MODE", "TEXT"},
    {FIELD_DOCNAME, "DOCNAME", "DUMMY_DOCNAME"},   {FIELD_AUTHOR, "AUTHOR", "DUMMY_AUTHOR"},
    {FIELD_PUBLISHER, "PUBLISHER", "DUMMY_PUBLISHER"}, {FIELD_DATE, "DATE", "199905051010"},
    {FIELD_SIZEUNPACK, "SIZEUNPACK", "500000"},    {FIELD_CONTENT, "CONTENT", "REAL CONTENTs here."},
};

const StorageModeRow* find_storage_mode(const std::string& name) {
  for (const StorageModeRow& row : STORAGE_MODES)
    if (name == row.name) return &row;
  return nullptr;
}

void set_table_name(char* table_name, const char* text) {
  std::memset(table_name, 0, TABLE_NAME_SIZE);
  std::strncpy(table_name, text, TABLE_NAME_SIZE - 1);
}

void set_field_info(Document* document, uint8_t id, const char* name, uint8_t type) {
  QtdFieldInfo& info = document->FieldInfo[id % MAX_FIELD_INFOS];
  info.id = id;
  std::memset(info.name, 0, sizeof info.name);
  std::strncpy(info.name, name, FIELD_TEXT_SIZE - 1);
  info.type = type;
}

void fill_field_info_table(Document* document) {
  for (const FieldDefinition& row : FIELD_DEFINITIONS)
    set_field_info(document, static_cast<uint8_t>(row.id), row.name, TYPE_TEXT);
}

void fill_document_header(Document* document) {
  set_table_name(document->TableName, DOCUMENT_TABLE_NAME);
  document->NumberofFieldnInfos = BUILTIN_FIELD_COUNT;
  fill_field_info_table(document);
  document->SecondarKeyField = NO_SECONDARY_KEY;
  document->NumberOfRecords = 1;
}

uint32_t read_u32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

namespace {

uint8_t* put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

uint8_t* put_bytes(uint8_t* out, const void* bytes, size_t size) {
  std::memcpy(out, bytes, size);
  return out + size;
}

// The values a caller may choose, by field.
const char* chosen_value(const DocumentValues* values, uint32_t field) {
  if (values == nullptr) return nullptr;
  switch (field) {
    case FIELD_DOCNAME: return values->docname;
    case FIELD_AUTHOR: return values->author;
    case FIELD_PUBLISHER: return values->publisher;
    case FIELD_DATE: return values->date;
    default: return nullptr;
  }
}

// A payload in memory as a source: reads on from the cursor at `context`.
bool read_on(void* context, uint8_t* data, size_t size) {
  auto** at = static_cast<const uint8_t**>(context);
  if (size != 0) std::memcpy(data, *at, size);
  *at += size;
  return true;
}

}  // namespace

bool values_fit(const DocumentValues* values) {
  for (uint32_t field = 0; field < METADATA_FIELD_COUNT; ++field) {
    const char* value = chosen_value(values, field);
    if (value != nullptr && std::strlen(value) >= FIELD_TEXT_SIZE) return false;
  }
  return true;
}

uint8_t* format_header(uint8_t* out, const Document& document) {
  out = put_bytes(out, document.TableName, TABLE_NAME_SIZE);
  out = put_u32(out, document.NumberofFieldnInfos);
  for (uint32_t i = 0; i < document.NumberofFieldnInfos; ++i) {
    const QtdFieldInfo& info = document.FieldInfo[FIELD_DEFINITIONS[i].id];
    *out++ = info.id;
    out = put_bytes(out, info.name, FIELD_TEXT_SIZE);
    *out++ = info.type;
  }
  *out++ = document.SecondarKeyField;
  return put_u32(out, document.NumberOfRecords);
}

void format_field_head(uint8_t* out, uint8_t id, uint8_t type, uint32_t len) {
  out[0] = id;
  out[1] = type;
  put_u32(out + 2, len);
}

void format_document_head(uint8_t* out, uint64_t payload, uint64_t unpacked, StorageMode mode,
                          const DocumentValues* values) {
  Document document = {};
  fill_document_header(&document);
  out = format_header(out, document);
  *out++ = static_cast<uint8_t>(payload / FIELD_CHUNK_SIZE + BUILTIN_FIELD_COUNT);
  char digits[FIELD_TEXT_SIZE];
  std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(unpacked));
  for (uint32_t i = 0; i < METADATA_FIELD_COUNT; ++i) {
    // MODE and SIZEUNPACK are written over the default, so the bytes after
    // their terminating zero keep the default's bytes; a value the caller
    // chose fills a zeroed slot.
    const char* chosen = chosen_value(values, i);
    const char* given = i == FIELD_MODE ? STORAGE_MODES[mode].name : i == FIELD_SIZEUNPACK ? digits : chosen;
    char value[FIELD_TEXT_SIZE] = {};
    if (chosen == nullptr) std::memcpy(value, FIELD_DEFINITIONS[i].default_value, FIELD_TEXT_SIZE);
    if (given != nullptr) std::memcpy(value, given, std::strlen(given) + 1);
    format_field_head(out, static_cast<uint8_t>(i), TYPE_TEXT, FIELD_TEXT_SIZE);
    out = put_bytes(out + FIELD_DATA_HEAD_SIZE, value, FIELD_TEXT_SIZE);
  }
}

uint8_t chunk_type(StorageMode mode, uint64_t index, uint64_t count) {
  return index + 1 < count ? STORAGE_MODES[mode].full_chunk_type : TYPE_TEXT;
}

uint32_t format_chunk_head(uint8_t* out, uint64_t index, uint64_t payload, StorageMode mode) {
  const uint64_t count = payload / FIELD_CHUNK_SIZE + 1;
  const uint32_t len = index + 1 == count ? static_cast<uint32_t>(payload % FIELD_CHUNK_SIZE) : FIELD_CHUNK_SIZE;
  format_field_head(out, static_cast<uint8_t>(METADATA_FIELD_COUNT + index), chunk_type(mode, index, count), len);
  return len;
}

DocumentWrite write_converted_document(uint64_t payload, uint64_t unpacked, StorageMode mode,
                                       const DocumentValues* values, ByteSource source, ByteSink sink) {
  uint8_t head[DOCUMENT_HEAD_SIZE];
  format_document_head(head, payload, unpacked, mode, values);
  if (!sink.write(sink.context, head, sizeof head)) return DOCUMENT_SINK_FAILED;
  // Every chunk passes through this one buffer, so memory does not grow
  // with the payload.
  uint8_t chunk[FIELD_DATA_HEAD_SIZE + FIELD_CHUNK_SIZE];
  const uint64_t full_chunks = payload / FIELD_CHUNK_SIZE;
  for (uint64_t i = 0; i <= full_chunks; ++i) {
    const uint32_t len = format_chunk_head(chunk, i, payload, mode);
    if (!source.read(source.context, chunk + FIELD_DATA_HEAD_SIZE, len)) return DOCUMENT_SOURCE_FAILED;
    if (!sink.write(sink.context, chunk, FIELD_DATA_HEAD_SIZE + len)) return DOCUMENT_SINK_FAILED;
  }
  const uint8_t zero = 0;
  return sink.write(sink.context, &zero, 1) ? DOCUMENT_WRITTEN : DOCUMENT_SINK_FAILED;
}

namespace {

constexpr uint64_t chunk_offset(uint64_t index) {
  return DOCUMENT_HEAD_SIZE + index * (FIELD_DATA_HEAD_SIZE + FIELD_CHUNK_SIZE);
}

}  // namespace

bool place_payload(PlacedDocument* document, const uint8_t* data, size_t size, PositionalSink sink) {
  if (size > MAX_PAYLOAD_SIZE - document->placed) return false;
  while (size != 0) {
    const uint64_t index = document->placed / FIELD_CHUNK_SIZE;
    const uint64_t within = document->placed % FIELD_CHUNK_SIZE;
    const size_t part = static_cast<size_t>(std::min<uint64_t>(size, FIELD_CHUNK_SIZE - within));
    if (!sink.write_at(sink.context, chunk_offset(index) + FIELD_DATA_HEAD_SIZE + within, data, part)) return false;
    document->placed += part;
    data += part;
    size -= part;
    if (document->placed % FIELD_CHUNK_SIZE == 0) {
      // Full, so not the last chunk: its head no longer depends on the size.
      uint8_t head[FIELD_DATA_HEAD_SIZE];
      format_chunk_head(head, index, document->placed, document->mode);
      if (!sink.write_at(sink.context, chunk_offset(index), head, sizeof head)) return false;
    }
  }
  return true;
}

bool finish_placed_document(const PlacedDocument& document, uint64_t unpacked, const DocumentValues* values,
                            PositionalSink sink) {
  const uint64_t last = document.placed / FIELD_CHUNK_SIZE;
  uint8_t chunk_head[FIELD_DATA_HEAD_SIZE];
  format_chunk_head(chunk_head, last, document.placed, document.mode);
  const uint8_t zero = 0;
  uint8_t head[DOCUMENT_HEAD_SIZE];
  format_document_head(head, document.placed, unpacked, document.mode, values);
  return sink.write_at(sink.context, chunk_offset(last), chunk_head, sizeof chunk_head) &&
         sink.write_at(sink.context, document_size(document.placed) - 1, &zero, 1) &&
         sink.write_at(sink.context, 0, head, sizeof head);
}

std::vector<uint8_t> build_document(const uint8_t* payload, size_t size, uint64_t unpacked, StorageMode mode,
                                    const DocumentValues* values) {
  std::vector<uint8_t> out;
  out.reserve(document_size(size));
  const uint8_t* at = payload;
  write_converted_document(size, unpacked, mode, values, ByteSource{read_on, &at}, vector_sink(&out));
  return out;
}
