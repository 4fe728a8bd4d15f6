// read_document: strict validation of a document file, held in memory or
// read at the offsets the layout names. Every byte the writers fix must be
// what they write, the slots of MODE and SIZEUNPACK included; the free texts
// (DOCNAME, AUTHOR, PUBLISHER, DATE, VERSION) may hold anything
// zero-terminated. The fields are checked in file order, so the fault
// reported is the first.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "document/layout.h"

namespace {

// The bytes of a document file of `size` bytes, checked from `at` on:
// `data` where the file is in memory, otherwise read through `source` into
// `window` (HEAD_WINDOW bytes), one read for each part that lies outside
// the bytes read last.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at;
  std::string* error;
  StreamReader source = {};
  uint8_t* window = nullptr;
  size_t window_at = 0;
  size_t window_size = 0;
  bool unreadable = false;  // the source failed, or gave fewer bytes than the file has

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
  // The `n` bytes at `offset`, which lie within the file (n at most
  // HEAD_WINDOW); nullptr, with `unreadable` set, where the source cannot
  // give them.
  const uint8_t* bytes(size_t offset, size_t n) {
    if (data != nullptr) return data + offset;
    if (offset < window_at || offset - window_at > window_size || n > window_size - (offset - window_at)) {
      const size_t want = std::min(HEAD_WINDOW, size - offset);
      size_t got = 0;
      window_size = 0;
      if (!source.read_at(source.context, offset, window, want, &got) || got != want) {
        unreadable = true;
        return nullptr;
      }
      window_at = offset;
      window_size = want;
    }
    return window + (offset - window_at);
  }
};

// Must hold before slot_text reads a metadata slot, since the string is built up to the first zero
// and would otherwise run on into the next item.
bool zero_terminated(const uint8_t* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

// The text of a slot known to be zero-terminated.
std::string slot_text(const uint8_t* slot) { return std::string(reinterpret_cast<const char*>(slot)); }

// The header as the writers write it: table name, the eight descriptors,
// SecondarKeyField and NumberOfRecords.
const std::array<uint8_t, HEADER_SIZE>& expected_header() {
  // Built once, on first use, through the writers' own functions, so a change to the built-in
  // table reaches the writers and this check together.
  static const std::array<uint8_t, HEADER_SIZE> header = [] {
    std::array<uint8_t, HEADER_SIZE> bytes = {};
    DocumentTable document = {};
    fill_document_header(&document);
    format_header(bytes.data(), document);
    return bytes;
  }();
  return header;
}

// The first byte in [from, to) of the header `head` that differs from the
// written header.
size_t header_mismatch(const uint8_t* head, size_t from, size_t to) {
  const std::array<uint8_t, HEADER_SIZE>& header = expected_header();
  while (from < to && head[from] == header[from]) ++from;
  return from;
}

constexpr size_t FIELD_INFOS_AT = TABLE_NAME_SIZE + 4;
constexpr size_t SECONDARY_KEY_AT = FIELD_INFOS_AT + BUILTIN_FIELD_COUNT * FIELD_INFO_SIZE;  // 208
constexpr size_t RECORDS_AT = SECONDARY_KEY_AT + 1;                                          // 209

// Names the field of the header `d` that holds byte `at` (24 to 212), which
// differs from what the writers put there.
bool fail_in_header(Cursor* c, const uint8_t* d, size_t at) {
  if (at >= RECORDS_AT)
    return c->fail("offset %zu: NumberOfRecords: %u; a document holds one record", RECORDS_AT, read_u32(d + RECORDS_AT));
  if (at == SECONDARY_KEY_AT)
    return c->fail("offset %zu: SecondarKeyField: 0x%02X, expected 0x%02X", at, d[at], NO_SECONDARY_KEY);
  const size_t k = (at - FIELD_INFOS_AT) / FIELD_INFO_SIZE;
  const size_t part = (at - FIELD_INFOS_AT) % FIELD_INFO_SIZE;
  const FieldDefinition& row = FIELD_DEFINITIONS[k];
  if (part == 0) return c->fail("offset %zu: FieldInfo[%zu] id: %u, expected %u", at, k, d[at], row.id);
  if (part == 1 + FIELD_TEXT_SIZE)
    return c->fail("offset %zu: FieldInfo[%zu] type: %u, expected %u", at, k, d[at], TYPE_TEXT);
  return c->fail("offset %zu: FieldInfo[%zu] name: expected \"%s\" zero-filled", at, k, row.name);
}

// The head of FieldData[index] at c->at, which must be id, type and len
// exactly; leaves the cursor on the content.
bool check_exact_head(Cursor* c, uint32_t index, const char* field, uint8_t id, uint8_t type, uint32_t len,
                      size_t fields_at, uint32_t fields) {
  const size_t at = c->at;
  if (!c->has(FIELD_DATA_HEAD_SIZE))
    return c->fail("offset %zu: Record[0] FieldData[%u] (%s): runs past the end of the file; NumberOfFields (offset "
                   "%zu) is %u", at, index, field, fields_at, fields);
  const uint8_t* d = c->bytes(at, FIELD_DATA_HEAD_SIZE);
  if (d == nullptr) return false;
  if (d[0] != id) return c->fail("offset %zu: Record[0] FieldData[%u] (%s) id: %u, expected %u", at, index, field, d[0], id);
  if (d[1] != type)
    return c->fail("offset %zu: Record[0] FieldData[%u] (%s) type: %u, expected %u", at + 1, index, field, d[1], type);
  if (read_u32(d + 2) != len)
    return c->fail("offset %zu: Record[0] FieldData[%u] (%s) len: %u, expected %u", at + 2, index, field,
                   read_u32(d + 2), len);
  c->at += FIELD_DATA_HEAD_SIZE;
  if (!c->has(len))
    return c->fail("offset %zu: Record[0] FieldData[%u] (%s) len: %u bytes run past the end of the file (%zu bytes)",
                   at + 2, index, field, len, c->size);
  return true;
}

// SIZEUNPACK: a byte count in decimal digits as the writer prints it, with
// no leading zero (but "0" itself) and no larger than 64 bits.
bool parse_count(const std::string& text, uint64_t* value) {
  // Refusing "007" gives each count one spelling, so printing the number again yields the same
  // text for check_formed_slot.
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
  uint64_t v = 0;
  for (const char ch : text) {
    // Tests whether v * 10 plus the digit still fits before computing it: 18446744073709551615
    // passes, and the same number ending in 6 is refused.
    if (ch < '0' || ch > '9' || v > (UINT64_MAX - static_cast<uint64_t>(ch - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  *value = v;
  return true;
}

// The slot `slot`, at `at`, of a value the writers form from `text` must
// hold the bytes they leave after its zero as well.
bool check_formed_slot(Cursor* c, const uint8_t* slot, size_t at, uint32_t field, const char* text) {
  uint8_t expected[FIELD_TEXT_SIZE];
  formed_value_slot(expected, field, text);
  for (size_t k = 0; k < FIELD_TEXT_SIZE; ++k) {
    if (slot[k] != expected[k])
      return c->fail("offset %zu: %s: slot byte %zu is 0x%02X, but the writers leave 0x%02X there after \"%s\"",
                     at + k, FIELD_DEFINITIONS[field].name, k, slot[k], expected[k], text);
  }
  return true;
}

// The demonstration document: its one field exactly as it is written, and
// nothing after it.
bool check_demo(Cursor* c, size_t fields_at, DocumentLayout* view) {
  const QtdFieldData field = demo_document().Record[0].FieldData[0];
  const char* name = "demonstration";
  const size_t head_at = c->at;
  if (!check_exact_head(c, 0, name, field.id, field.type, field.len, fields_at, 1)) return false;
  const uint8_t* content = c->bytes(c->at, field.len);
  if (content == nullptr) return false;
  for (uint32_t i = 0; i < field.len; ++i) {
    if (content[i] != field.content[i])
      return c->fail("offset %zu: Record[0] FieldData[0] (%s) content: expected \"%.*s\"", c->at + i, name,
                     static_cast<int>(field.len), reinterpret_cast<const char*>(field.content));
  }
  c->at += field.len;
  if (c->at != c->size)
    return c->fail("offset %zu: %zu bytes after the demonstration document's one field", c->at, c->size - c->at);
  view->demo = true;
  view->chunks.push_back({head_at + FIELD_DATA_HEAD_SIZE, field.len, field.id, field.type});
  view->payload_size = field.len;
  return true;
}

// The record of a converted document: the seven metadata items, the
// payload chunks (all full but the last) and the closing zero byte. The
// chunks' content is not read.
bool check_converted(Cursor* c, size_t fields_at, uint32_t fields, DocumentLayout* view) {
  for (uint32_t i = 0; i < METADATA_FIELD_COUNT; ++i) {
    const char* name = FIELD_DEFINITIONS[i].name;
    if (!check_exact_head(c, i, name, static_cast<uint8_t>(i), TYPE_TEXT, FIELD_TEXT_SIZE, fields_at, fields))
      return false;
    const size_t value_at = c->at;
    const uint8_t* slot = c->bytes(value_at, FIELD_TEXT_SIZE);
    if (slot == nullptr) return false;
    if (!zero_terminated(slot, FIELD_TEXT_SIZE))
      return c->fail("offset %zu: %s: value not zero-terminated", value_at, name);
    const std::string value = slot_text(slot);
    if (i == FIELD_MODE) {
      const StorageModeRow* row = find_storage_mode(value.c_str());
      if (row == nullptr) return c->fail("offset %zu: MODE: \"%s\" is not a storage mode", value_at, value.c_str());
      view->mode = row->mode;
      if (!check_formed_slot(c, slot, value_at, i, row->name)) return false;
    }
    if (i == FIELD_SIZEUNPACK) {
      if (!parse_count(value, &view->size_unpack))
        return c->fail("offset %zu: SIZEUNPACK: \"%s\" is not a byte count", value_at, value.c_str());
      char digits[FIELD_TEXT_SIZE];
      size_unpack_text(digits, view->size_unpack);
      if (!check_formed_slot(c, slot, value_at, i, digits)) return false;
    }
    view->metadata[i] = value;
    c->at += FIELD_TEXT_SIZE;
  }

  const uint32_t count = fields - METADATA_FIELD_COUNT;  // chunks
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t k = METADATA_FIELD_COUNT + n;
    const size_t at = c->at;
    if (!c->has(FIELD_DATA_HEAD_SIZE))
      return c->fail("offset %zu: Record[0] FieldData[%u] (CONTENT): runs past the end of the file; NumberOfFields "
                     "(offset %zu) is %u", at, k, fields_at, fields);
    const uint8_t* d = c->bytes(at, FIELD_DATA_HEAD_SIZE);
    if (d == nullptr) return false;
    const uint8_t id = d[0];
    const uint8_t type = d[1];
    const uint32_t len = read_u32(d + 2);
    const uint8_t want_type = chunk_type(view->mode, n, count);
    if (id != k) return c->fail("offset %zu: Record[0] FieldData[%u] (CONTENT) id: %u, expected %u", at, k, id, k);
    if (type != want_type)
      return c->fail("offset %zu: Record[0] FieldData[%u] (CONTENT) type: %u, expected %u", at + 1, k, type, want_type);
    const bool last = n + 1 == count;
    if (!last && len < FIELD_CHUNK_SIZE)
      return c->fail("offset %zu: Record[0] FieldData[%u] (CONTENT) len: %u; only the final chunk may hold fewer than "
                     "%u bytes, so NumberOfFields disagrees with the chunks present", at + 2, k, len, FIELD_CHUNK_SIZE);
    if (!last && len > FIELD_CHUNK_SIZE)
      return c->fail("offset %zu: Record[0] FieldData[%u] (CONTENT) len: %u; a full chunk holds %u bytes", at + 2, k,
                     len, FIELD_CHUNK_SIZE);
    if (last && len == FIELD_CHUNK_SIZE)
      return c->fail("offset %zu: Record[0] FieldData[%u] (CONTENT) len: %u; the final chunk is missing, so "
                     "NumberOfFields disagrees with the chunks present", at + 2, k, len);
    if (last && len > FIELD_CHUNK_SIZE)
      return c->fail("offset %zu: Record[0] FieldData[%u] (CONTENT) len: %u; the final chunk holds at most %u bytes",
                     at + 2, k, len, FINAL_CHUNK_MAX);
    c->at += FIELD_DATA_HEAD_SIZE;
    if (!c->has(len))
      return c->fail("offset %zu: Record[0] FieldData[%u] (CONTENT) len: %u bytes run past the end of the file (%zu "
                     "bytes)", at + 2, k, len, c->size);
    view->chunks.push_back({c->at, len, id, type});
    view->payload_size += len;
    c->at += len;
  }

  const size_t rest = c->size - c->at;
  if (rest == 0) return c->fail("offset %zu: trailing zero byte: missing", c->at);
  const uint8_t* end = c->bytes(c->at, 1);
  if (end == nullptr) return false;
  if (*end != 0 && rest == 1) return c->fail("offset %zu: trailing zero byte: 0x%02X, expected 0", c->at, *end);
  if (*end != 0)
    return c->fail("offset %zu: data after the last field; NumberOfFields (offset %zu) is %u but the record goes on",
                   c->at, fields_at, fields);
  if (rest > 1) return c->fail("offset %zu: %zu bytes after the trailing zero byte", c->at + 1, rest - 1);
  return true;
}

bool check_document(Cursor* c, DocumentLayout* view) {
  *view = DocumentLayout();
  const size_t size = c->size;
  if (!c->has(FIELD_INFOS_AT)) return c->fail("offset 0: file of %zu bytes is shorter than its header", size);
  // The header, as far as the file holds it.
  const uint8_t* head = c->bytes(0, std::min(size, HEADER_SIZE));
  if (head == nullptr) return false;
  const size_t name_fault = header_mismatch(head, 0, TABLE_NAME_SIZE);
  if (name_fault < TABLE_NAME_SIZE)
    return c->fail("offset %zu: TableName: expected \"%s\" zero-filled", name_fault, DOCUMENT_TABLE_NAME);
  view->table_name = slot_text(head);
  const uint32_t infos = read_u32(head + TABLE_NAME_SIZE);
  c->at = FIELD_INFOS_AT;
  if (infos != BUILTIN_FIELD_COUNT)
    return c->fail("offset 20: NumberofFieldnInfos: %u; a document describes its %u built-in fields", infos,
                   BUILTIN_FIELD_COUNT);
  if (!c->has(HEADER_SIZE - FIELD_INFOS_AT))
    return c->fail("offset 20: NumberofFieldnInfos: %u descriptors and the header run past the end of the file (%zu "
                   "bytes)", infos, size);
  const size_t header_fault = header_mismatch(head, FIELD_INFOS_AT, HEADER_SIZE);
  if (header_fault < HEADER_SIZE) return fail_in_header(c, head, header_fault);
  for (uint32_t k = 0; k < infos; ++k) {
    QtdFieldInfo info;
    const uint8_t* p = head + FIELD_INFOS_AT + k * FIELD_INFO_SIZE;
    info.id = p[0];
    std::memcpy(info.name, p + 1, FIELD_TEXT_SIZE);
    info.type = p[1 + FIELD_TEXT_SIZE];
    view->field_infos.push_back(info);
  }
  view->secondary_key = head[SECONDARY_KEY_AT];

  const size_t fields_at = HEADER_SIZE;
  c->at = fields_at;
  if (!c->has(1)) return c->fail("offset %zu: Record[0] NumberOfFields: runs past the end of the file", c->at);
  const uint8_t* count = c->bytes(fields_at, 1);
  if (count == nullptr) return false;
  const uint8_t fields = *count;
  c->at += 1;
  // Only the demonstration document has a single field; a converted one has
  // the seven metadata items and one chunk at least.
  if (fields == 1) return check_demo(c, fields_at, view);
  if (fields < METADATA_FIELD_COUNT + 1)
    return c->fail("offset %zu: Record[0] NumberOfFields: %u; a converted document holds at least %u", fields_at,
                   fields, METADATA_FIELD_COUNT + 1);
  return check_converted(c, fields_at, fields, view);
}

}  // namespace

bool read_document(const uint8_t* data, size_t size, DocumentLayout* view, std::string* error) {
  Cursor c = {data, size, 0, error};
  return check_document(&c, view);
}

HeadRead read_document_head(StreamReader source, size_t size, DocumentLayout* view, std::string* error) {
  uint8_t window[HEAD_WINDOW];
  Cursor c = {nullptr, size, 0, error, source, window};
  if (check_document(&c, view)) return HEAD_READ;
  if (!c.unreadable) return HEAD_MALFORMED;
  *view = DocumentLayout();
  error->clear();
  return HEAD_UNREADABLE;
}
