// read_document: strict validation of a document file held in memory.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "document/layout.h"

namespace {

struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at;
  std::string* error;

  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *error = text;
    return false;
  }
  bool has(size_t n) const { return n <= size - at; }
  uint8_t u8() { return data[at++]; }
  uint32_t u32() {
    const uint32_t v = read_u32(data + at);
    at += 4;
    return v;
  }
};

bool zero_terminated(const uint8_t* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

std::string slot_text(const uint8_t* slot) { return std::string(reinterpret_cast<const char*>(slot)); }

// Checks the record of a converted document: seven metadata items, then the
// payload chunks, all full but the last.
bool check_converted(Cursor* c, const std::vector<size_t>& item_offsets, DocumentView* view) {
  const uint8_t* d = c->data;
  const size_t count = item_offsets.size();
  for (uint32_t i = 0; i < METADATA_FIELD_COUNT; ++i) {
    const size_t at = item_offsets[i];
    const uint32_t len = read_u32(d + at + 2);
    const char* name = FIELD_DEFINITIONS[i].name;
    if (d[at] != i || d[at + 1] != TYPE_TEXT || len != FIELD_TEXT_SIZE)
      return c->fail("offset %zu: %s: expected id %u, type 2, len 21; found id %u, type %u, len %u", at, name, i,
                     d[at], d[at + 1], len);
    if (!zero_terminated(d + at + FIELD_DATA_HEAD_SIZE, FIELD_TEXT_SIZE))
      return c->fail("offset %zu: %s: value not zero-terminated", at + FIELD_DATA_HEAD_SIZE, name);
    view->metadata[i] = slot_text(d + at + FIELD_DATA_HEAD_SIZE);
  }
  const size_t mode_at = item_offsets[FIELD_MODE] + FIELD_DATA_HEAD_SIZE;
  const StorageModeRow* row = find_storage_mode(view->metadata[FIELD_MODE]);
  if (row == nullptr)
    return c->fail("offset %zu: MODE: \"%s\" is not a storage mode", mode_at, view->metadata[FIELD_MODE].c_str());
  view->mode = row->mode;
  const std::string& size_text = view->metadata[FIELD_SIZEUNPACK];
  const size_t size_at = item_offsets[FIELD_SIZEUNPACK] + FIELD_DATA_HEAD_SIZE;
  if (size_text.empty() || size_text.size() > 19 || size_text.find_first_not_of("0123456789") != std::string::npos)
    return c->fail("offset %zu: SIZEUNPACK: \"%s\" is not a byte count", size_at, size_text.c_str());
  view->size_unpack = std::strtoull(size_text.c_str(), nullptr, 10);

  for (size_t k = METADATA_FIELD_COUNT; k < count; ++k) {
    const size_t at = item_offsets[k];
    const uint8_t id = d[at];
    const uint8_t type = d[at + 1];
    const uint32_t len = read_u32(d + at + 2);
    const bool last = k + 1 == count;
    const uint8_t want_type = chunk_type(view->mode, k - METADATA_FIELD_COUNT, count - METADATA_FIELD_COUNT);
    if (id != static_cast<uint8_t>(k))
      return c->fail("offset %zu: Record[0] FieldData[%zu] id: %u, expected %zu", at, k, id, k);
    if (type != want_type)
      return c->fail("offset %zu: Record[0] FieldData[%zu] type: %u, expected %u", at + 1, k, type, want_type);
    if (!last && len != FIELD_CHUNK_SIZE)
      return c->fail("offset %zu: Record[0] FieldData[%zu] len: %u; only the final chunk may hold fewer than 65535 "
                     "bytes, so NumberOfFields disagrees with the chunks present", at + 2, k, len);
    if (last && len == FIELD_CHUNK_SIZE)
      return c->fail("offset %zu: Record[0] FieldData[%zu] len: 65535; the final chunk is missing, so "
                     "NumberOfFields disagrees with the chunks present", at + 2, k);
    view->chunks.push_back({at + FIELD_DATA_HEAD_SIZE, len, id, type});
    view->payload_size += len;
  }
  return true;
}

}  // namespace

bool read_document(const uint8_t* data, size_t size, DocumentView* view, std::string* error) {
  *view = DocumentView();
  Cursor c = {data, size, 0, error};
  if (!c.has(TABLE_NAME_SIZE + 4))
    return c.fail("offset 0: file of %zu bytes is shorter than its header", size);
  if (data[TABLE_NAME_SIZE - 1] != 0) return c.fail("offset 19: TableName: not zero-terminated");
  view->table_name = slot_text(data);
  c.at = TABLE_NAME_SIZE;
  const uint32_t infos = c.u32();
  if (infos != BUILTIN_FIELD_COUNT)
    return c.fail("offset 20: NumberofFieldnInfos: %u; a document describes its %u built-in fields", infos,
                  BUILTIN_FIELD_COUNT);
  if (!c.has(infos * FIELD_INFO_SIZE + 5))
    return c.fail("offset 20: NumberofFieldnInfos: %u descriptors and the header run past the end of the file (%zu "
                  "bytes)", infos, size);
  for (uint32_t k = 0; k < infos; ++k) {
    QtdFieldInfo info;
    info.id = c.u8();
    std::memcpy(info.name, data + c.at, FIELD_TEXT_SIZE);
    if (!zero_terminated(data + c.at, FIELD_TEXT_SIZE))
      return c.fail("offset %zu: FieldInfo[%u] name: not zero-terminated", c.at, k);
    c.at += FIELD_TEXT_SIZE;
    info.type = c.u8();
    view->field_infos.push_back(info);
  }
  view->secondary_key = c.u8();
  const size_t records_at = c.at;
  const uint32_t records = c.u32();
  if (records != 1)
    return c.fail("offset %zu: NumberOfRecords: %u; a document holds one record", records_at, records);

  const size_t fields_at = c.at;
  if (!c.has(1)) return c.fail("offset %zu: Record[0] NumberOfFields: runs past the end of the file", c.at);
  const uint8_t fields = c.u8();
  std::vector<size_t> item_offsets;
  for (uint32_t f = 0; f < fields; ++f) {
    const char* field = f < METADATA_FIELD_COUNT ? FIELD_DEFINITIONS[f].name : "CONTENT";
    if (!c.has(FIELD_DATA_HEAD_SIZE))
      return c.fail("offset %zu: Record[0] FieldData[%u] (%s): runs past the end of the file; NumberOfFields (offset "
                    "%zu) is %u", c.at, f, field, fields_at, fields);
    item_offsets.push_back(c.at);
    c.at += 2;
    const uint32_t len = c.u32();
    if (!c.has(len))
      return c.fail("offset %zu: Record[0] FieldData[%u] (%s) len: %u bytes run past the end of the file (%zu bytes)",
                    c.at - 4, f, field, len, size);
    c.at += len;
  }

  const size_t rest = size - c.at;
  const bool trailing_zero = rest == 1 && data[c.at] == 0;
  if (fields == 1 && rest == 0 && data[item_offsets[0] + 1] == TYPE_DEMO) {
    view->demo = true;
    const size_t at = item_offsets[0];
    const uint32_t len = read_u32(data + at + 2);
    view->chunks.push_back({at + FIELD_DATA_HEAD_SIZE, len, data[at], TYPE_DEMO});
    view->payload_size = len;
    return true;
  }
  if (fields < BUILTIN_FIELD_COUNT)
    return c.fail("offset %zu: Record[0] NumberOfFields: %u; a converted document holds at least 8", fields_at, fields);
  if (rest == 0) return c.fail("offset %zu: trailing zero byte: missing", c.at);
  if (!trailing_zero && data[c.at] == 0)
    return c.fail("offset %zu: %zu bytes after the trailing zero byte", c.at + 1, rest - 1);
  if (!trailing_zero)
    return c.fail("offset %zu: data after the last field; NumberOfFields (offset %zu) is %u but the record goes on",
                  c.at, fields_at, fields);
  return check_converted(&c, item_offsets, view);
}
