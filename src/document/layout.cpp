// Built-in tables, header operations and the byte layout of a converted
// document.
#include <cstdio>
#include <cstring>

#include "document/layout.h"

const FieldDefinition FIELD_DEFINITIONS[BUILTIN_FIELD_COUNT] = {
    {0, "VERSION", "0.1 ALPHA"},      {1, "MODE", "TEXT"},
    {2, "DOCNAME", "DUMMY_DOCNAME"},  {3, "AUTHOR", "DUMMY_AUTHOR"},
    {4, "PUBLISHER", "DUMMY_PUBLISHER"}, {5, "DATE", "199905051010"},
    {6, "SIZEUNPACK", "500000"},      {7, "CONTENT", "REAL CONTENTs here."},
};

const StorageModeName STORAGE_MODE_NAMES[2] = {{MODE_TEXT, "TEXT"}, {MODE_LZW, "LZW"}};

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

namespace {

uint8_t* put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

uint8_t* put_bytes(uint8_t* out, const void* bytes, size_t size) {
  std::memcpy(out, bytes, size);
  return out + size;
}

}  // namespace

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

void format_document_head(uint8_t* out, uint64_t payload, uint64_t unpacked, StorageMode mode) {
  Document document = {};
  fill_document_header(&document);
  out = format_header(out, document);
  *out++ = static_cast<uint8_t>(payload / FIELD_CHUNK_SIZE + BUILTIN_FIELD_COUNT);
  for (uint32_t i = 0; i < METADATA_FIELD_COUNT; ++i) {
    // The value is written over the default, so the bytes after its
    // terminating zero keep the default's bytes.
    char value[FIELD_TEXT_SIZE];
    std::memcpy(value, FIELD_DEFINITIONS[i].default_value, FIELD_TEXT_SIZE);
    if (i == 1) {
      std::memcpy(value, STORAGE_MODE_NAMES[mode].name, std::strlen(STORAGE_MODE_NAMES[mode].name) + 1);
    } else if (i == 6) {
      char digits[FIELD_TEXT_SIZE];
      const int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(unpacked));
      std::memcpy(value, digits, static_cast<size_t>(n) + 1);
    }
    format_field_head(out, static_cast<uint8_t>(i), TYPE_TEXT, FIELD_TEXT_SIZE);
    out = put_bytes(out + FIELD_DATA_HEAD_SIZE, value, FIELD_TEXT_SIZE);
  }
}

uint32_t format_chunk_head(uint8_t* out, uint64_t index, uint64_t payload, StorageMode mode) {
  const bool last = index == payload / FIELD_CHUNK_SIZE;
  const uint32_t len = last ? static_cast<uint32_t>(payload % FIELD_CHUNK_SIZE) : FIELD_CHUNK_SIZE;
  // Only full chunks carry the LZW type; the final chunk is always text.
  const uint8_t type = (mode == MODE_LZW && !last) ? TYPE_LZW_CHUNK : TYPE_TEXT;
  format_field_head(out, static_cast<uint8_t>(METADATA_FIELD_COUNT + index), type, len);
  return len;
}

std::vector<uint8_t> build_document(const uint8_t* payload, size_t size, uint64_t unpacked,
                                    StorageMode mode) {
  const uint64_t full = size / FIELD_CHUNK_SIZE;
  std::vector<uint8_t> out(DOCUMENT_HEAD_SIZE + FIELD_DATA_HEAD_SIZE * (full + 1) + size + 1);
  format_document_head(out.data(), size, unpacked, mode);
  uint8_t* at = out.data() + DOCUMENT_HEAD_SIZE;
  for (uint64_t i = 0; i <= full; ++i) {
    const uint32_t len = format_chunk_head(at, i, size, mode);
    if (len != 0) std::memcpy(at + FIELD_DATA_HEAD_SIZE, payload + i * FIELD_CHUNK_SIZE, len);
    at += FIELD_DATA_HEAD_SIZE + len;
  }
  *at = 0;  // the trailing zero byte
  return out;
}
