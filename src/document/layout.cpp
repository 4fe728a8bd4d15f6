// Built-in tables, header operations and the byte layout of a converted
// document: written in order by one chunk loop, or placed at its offsets
// while the payload arrives.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "document/layout.h"

// Rows stand in id order because FIELD_DEFINITIONS[id] is used as a direct lookup. The initialiser
// zero-fills each default up to FIELD_TEXT_SIZE, so a whole slot can be copied from it. Changing
// the default of MODE or SIZEUNPACK also changes which bytes the reader accepts after those
// values.
const FieldDefinition FIELD_DEFINITIONS[BUILTIN_FIELD_COUNT] = {
    {FIELD_VERSION, "VERSION", "0.1 ALPHA", false},
    {FIELD_MODE, "MODE", "TEXT", false},
    {FIELD_DOCNAME, "DOCNAME", "DUMMY_DOCNAME", true},
    {FIELD_AUTHOR, "AUTHOR", "DUMMY_AUTHOR", true},
    {FIELD_PUBLISHER, "PUBLISHER", "DUMMY_PUBLISHER", true},
    {FIELD_DATE, "DATE", "199905051010", true},
    {FIELD_SIZEUNPACK, "SIZEUNPACK", "500000", false},
    {FIELD_CONTENT, "CONTENT", "REAL CONTENTs here.", false},
};

const FieldDefinition* find_field(const char* name) {
  for (const FieldDefinition& row : FIELD_DEFINITIONS)
    if (std::strcmp(name, row.name) == 0) return &row;
  return nullptr;
}

ValuesCheck check_values(const DocumentValues* values) {
  if (values == nullptr) return VALUES_OK;
  for (uint32_t field = 0; field < METADATA_FIELD_COUNT; ++field) {
    const char* value = values->text[field];
    if (value == nullptr) continue;
    // Tested before the length, so an overlong text for MODE reports VALUE_NOT_SETTABLE.
    if (!FIELD_DEFINITIONS[field].settable) return VALUE_NOT_SETTABLE;
    // At most 20 bytes pass, which leaves the slot's last byte for the terminating zero.
    if (std::strlen(value) >= FIELD_TEXT_SIZE) return VALUE_TOO_LONG;
  }
  return VALUES_OK;
}

void formed_value_slot(uint8_t* slot, uint32_t field, const char* text) {
  // The default goes in first because its tail is part of the format: "42" over "500000" leaves
  // "42", a zero, "000" and then zeros. The reader rebuilds the slot with this same function, so
  // both sides must keep the order.
  std::memcpy(slot, FIELD_DEFINITIONS[field].default_value, FIELD_TEXT_SIZE);
  std::memcpy(slot, text, std::strlen(text) + 1);
}

namespace {

// A value the caller chose fills a zeroed slot.
void chosen_value_slot(uint8_t* slot, const char* text) {
  std::memset(slot, 0, FIELD_TEXT_SIZE);
  // The terminating zero comes from the memset, not from this copy, so the text must be at most 20
  // bytes long.
  std::memcpy(slot, text, std::strlen(text));
}

}  // namespace

void set_document_values(uint8_t* data, const DocumentValues& values) {
  // Each item takes 27 bytes from offset 214 on, and its slot starts 6 bytes in: DOCNAME (2) lies
  // at 214 + 54 + 6 = 274.
  for (uint32_t i = 0; i < METADATA_FIELD_COUNT; ++i)
    if (values.text[i] != nullptr)
      chosen_value_slot(data + HEADER_SIZE + 1 + i * METADATA_ITEM_SIZE + FIELD_DATA_HEAD_SIZE, values.text[i]);
}

void size_unpack_text(char* digits, uint64_t unpacked) {
  // The largest 64-bit count has 20 digits, which with the zero just fills the 21 bytes.
  std::snprintf(digits, FIELD_TEXT_SIZE, "%llu", static_cast<unsigned long long>(unpacked));
}

void set_table_name(char* table_name, const char* text) {
  std::memset(table_name, 0, TABLE_NAME_SIZE);
  // Copies at most 19 characters, so the last zero set above stays even for a longer text.
  std::strncpy(table_name, text, TABLE_NAME_SIZE - 1);
}

void set_field_info(DocumentTable* document, uint8_t id, const char* name, uint8_t type) {
  // The remainder keeps the index inside the table: id 40 would land in slot 8, while info.id
  // keeps the full 40.
  QtdFieldInfo& info = document->FieldInfo[id % MAX_FIELD_INFOS];
  info.id = id;
  std::memset(info.name, 0, sizeof info.name);
  std::strncpy(info.name, name, FIELD_TEXT_SIZE - 1);
  info.type = type;
}

void fill_field_info_table(DocumentTable* document) {
  // CONTENT is described as TYPE_TEXT too, whatever the storage mode; the types of the chunks
  // stand in their own heads.
  for (const FieldDefinition& row : FIELD_DEFINITIONS)
    set_field_info(document, static_cast<uint8_t>(row.id), row.name, TYPE_TEXT);
}

// Leaves Record untouched, so a caller starts from a zeroed table and fills in the records itself.
void fill_document_header(DocumentTable* document) {
  set_table_name(document->TableName, DOCUMENT_TABLE_NAME);
  document->NumberofFieldnInfos = BUILTIN_FIELD_COUNT;
  fill_field_info_table(document);
  document->SecondarKeyField = NO_SECONDARY_KEY;
  document->NumberOfRecords = 1;
}

uint32_t read_u32(const uint8_t* p) {
  // Assembling byte by byte works at any alignment and byte order. The top byte is cast first
  // because shifting a value of 0x80 or more by 24 would overflow an int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

namespace {

// The bytes of payload the writer moves from its source to its sink at a time.
constexpr uint32_t PAYLOAD_PIECE_SIZE = 4096;

uint8_t* put_u32(uint8_t* out, uint32_t value) {
  // Lowest byte first: 213 becomes D5 00 00 00.
  for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

uint8_t* put_bytes(uint8_t* out, const void* bytes, size_t size) {
  std::memcpy(out, bytes, size);
  return out + size;
}

// A payload in memory as a source: reads on from the cursor at `context`.
bool read_on(void* context, uint8_t* data, size_t size) {
  // The context points at the caller's own pointer, so the position carries over from call to
  // call. No end is checked: the caller must ask for no more than the payload holds.
  auto** at = static_cast<const uint8_t**>(context);
  // memcpy may not be given a null pointer even for zero bytes.
  if (size != 0) std::memcpy(data, *at, size);
  *at += size;
  return true;
}

// Memory as a sink: writes on from the cursor at `context`.
bool write_on(void* context, const uint8_t* data, size_t size) {
  auto** at = static_cast<uint8_t**>(context);
  if (size != 0) std::memcpy(*at, data, size);
  *at += size;
  return true;
}

}  // namespace

uint8_t* format_header(uint8_t* out, const DocumentTable& document) {
  out = put_bytes(out, document.TableName, TABLE_NAME_SIZE);
  out = put_u32(out, document.NumberofFieldnInfos);
  for (uint32_t i = 0; i < document.NumberofFieldnInfos; ++i) {
    // Looks up the slot by id, as set_field_info stored it. The loop reads one built-in row per
    // descriptor, so the count must not exceed BUILTIN_FIELD_COUNT.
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

// The payload must not exceed MAX_PAYLOAD_SIZE: there 7 metadata items and 248 chunks make 255,
// the most that the one-byte field count can hold.
void format_document_head(uint8_t* out, uint64_t payload, uint64_t unpacked, StorageMode mode,
                          const DocumentValues* values) {
  DocumentTable document = {};
  fill_document_header(&document);
  out = format_header(out, document);
  *out++ = static_cast<uint8_t>(METADATA_FIELD_COUNT + chunk_count(payload));
  char digits[FIELD_TEXT_SIZE];
  size_unpack_text(digits, unpacked);
  for (uint32_t i = 0; i < METADATA_FIELD_COUNT; ++i) {
    format_field_head(out, static_cast<uint8_t>(i), TYPE_TEXT, FIELD_TEXT_SIZE);
    uint8_t* const slot = out + FIELD_DATA_HEAD_SIZE;
    out = slot + FIELD_TEXT_SIZE;
    const char* chosen = values != nullptr ? values->text[i] : nullptr;
    // MODE and SIZEUNPACK are decided before the chosen values are looked at, so a caller's text
    // cannot replace them.
    if (i == FIELD_MODE) {
      formed_value_slot(slot, i, STORAGE_MODES[mode].name);
    } else if (i == FIELD_SIZEUNPACK) {
      formed_value_slot(slot, i, digits);
    } else if (chosen != nullptr) {
      chosen_value_slot(slot, chosen);
    } else {
      std::memcpy(slot, FIELD_DEFINITIONS[i].default_value, FIELD_TEXT_SIZE);
    }
  }
}

uint32_t format_chunk_head(uint8_t* out, uint64_t index, uint64_t payload, StorageMode mode) {
  const uint64_t count = chunk_count(payload);
  // A payload of 70000 bytes has chunks of 65535 and 4465 bytes; one of exactly 65535 has a full
  // chunk and then an empty one.
  const uint32_t len = index + 1 == count ? static_cast<uint32_t>(payload % FIELD_CHUNK_SIZE) : FIELD_CHUNK_SIZE;
  // Chunk ids run on from the metadata ids: the first is 7, and the 248th, at index 247, is 254,
  // which still fits the byte.
  format_field_head(out, static_cast<uint8_t>(METADATA_FIELD_COUNT + index), chunk_type(mode, index, count), len);
  return len;
}

// Stops at the first failure and leaves what the sink has already taken, so after any result but
// DOCUMENT_WRITTEN the output is incomplete.
DocumentWrite write_converted_document(uint64_t payload, uint64_t unpacked, StorageMode mode,
                                       const DocumentValues* values, ByteSource source, ByteSink sink) {
  uint8_t head[DOCUMENT_HEAD_SIZE];
  format_document_head(head, payload, unpacked, mode, values);
  if (!sink.write(sink.context, head, sizeof head)) return DOCUMENT_SINK_FAILED;
  // The payload passes through one small buffer, a piece at a time, so
  // that neither memory nor the stack grows with a chunk.
  uint8_t piece[PAYLOAD_PIECE_SIZE];
  const uint64_t count = chunk_count(payload);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t chunk_head[FIELD_DATA_HEAD_SIZE];
    const uint32_t len = format_chunk_head(chunk_head, i, payload, mode);
    if (!sink.write(sink.context, chunk_head, sizeof chunk_head)) return DOCUMENT_SINK_FAILED;
    for (uint32_t done = 0; done < len;) {
      // A full chunk goes through as 15 pieces of 4096 bytes and one of 4095. An empty final chunk
      // skips the loop, so neither callback is asked for zero bytes.
      const uint32_t part = std::min<uint32_t>(len - done, sizeof piece);
      if (!source.read(source.context, piece, part)) return DOCUMENT_SOURCE_FAILED;
      if (!sink.write(sink.context, piece, part)) return DOCUMENT_SINK_FAILED;
      done += part;
    }
  }
  const uint8_t zero = 0;
  return sink.write(sink.context, &zero, 1) ? DOCUMENT_WRITTEN : DOCUMENT_SINK_FAILED;
}

namespace {

// Holds because every chunk before `index` is full: chunk 1 starts at 403 + 65541 = 65944.
constexpr uint64_t chunk_offset(uint64_t index) {
  return DOCUMENT_HEAD_SIZE + index * (FIELD_DATA_HEAD_SIZE + FIELD_CHUNK_SIZE);
}

}  // namespace

bool place_payload(PayloadPlacement* placement, const uint8_t* data, size_t size, PositionalSink sink) {
  // Refuses the whole call before anything is written. Subtracting from the limit avoids the
  // overflow that adding the two sizes could bring.
  if (size > MAX_PAYLOAD_SIZE - placement->placed) return false;
  while (size != 0) {
    const uint64_t index = placement->placed / FIELD_CHUNK_SIZE;
    const uint64_t within = placement->placed % FIELD_CHUNK_SIZE;
    // Splits the data at chunk borders: with 65530 bytes placed, 10 more become 5 that fill chunk
    // 0 and 5 that open chunk 1.
    const size_t part = static_cast<size_t>(std::min<uint64_t>(size, FIELD_CHUNK_SIZE - within));
    // Skips the six bytes of the chunk's head, which are written once its length is known.
    if (!sink.write_at(sink.context, chunk_offset(index) + FIELD_DATA_HEAD_SIZE + within, data, part)) return false;
    placement->placed += part;
    data += part;
    size -= part;
    if (placement->placed % FIELD_CHUNK_SIZE == 0) {
      // Full, so not the last chunk: its head no longer depends on the size.
      uint8_t head[FIELD_DATA_HEAD_SIZE];
      // Passing the bytes placed so far as the payload size works because a full last chunk
      // implies another after it: 65535 gives a count of 2, so index 0 gets the full length and
      // the type of a full chunk.
      format_chunk_head(head, index, placement->placed, placement->mode);
      if (!sink.write_at(sink.context, chunk_offset(index), head, sizeof head)) return false;
    }
  }
  return true;
}

namespace {

// The bytes of one place_payload, gathered from the offset of its first
// write (its first payload byte) on. What falls before, the head of the
// chunk it completes first, is written at once. The gaps it leaves are
// heads of chunks not yet full, which nothing has written yet, so the
// gathered span goes out whole.
struct Gathered {
  uint8_t* staging;
  PositionalSink sink;
  // File offset that staging[0] stands for.
  uint64_t base;
  // End of the gathered span counted from base, gaps included; zero means nothing has been
  // gathered yet.
  size_t used;
};

bool gather_at(void* context, uint64_t offset, const uint8_t* data, size_t size) {
  auto* gathered = static_cast<Gathered*>(context);
  if (gathered->used == 0) gathered->base = offset;
  // The first test keeps the subtraction in the second from wrapping. Pieces are at most
  // GATHER_PIECE bytes, so GATHER_BYTES - size does not wrap either.
  if (offset < gathered->base || offset - gathered->base > GATHER_BYTES - size)
    return gathered->sink.write_at(gathered->sink.context, offset, data, size);
  const auto at = static_cast<size_t>(offset - gathered->base);
  std::memcpy(gathered->staging + at, data, size);
  // A head written into a gap ends before content already gathered, so the span must not shrink to
  // it.
  gathered->used = std::max(gathered->used, at + size);
  return true;
}

}  // namespace

bool place_payload_gathered(PayloadPlacement* placement, const uint8_t* data, size_t size, uint8_t* staging,
                            PositionalSink sink) {
  if (staging == nullptr) return place_payload(placement, data, size, sink);
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(size - done, GATHER_PIECE);
    Gathered gathered = {staging, sink, 0, 0};
    // The placement advances as bytes are staged, before the final write. After a false result it
    // may count bytes that the sink did not take, so it cannot be used to carry on.
    if (!place_payload(placement, data + done, piece, {gather_at, &gathered}) ||
        !sink.write_at(sink.context, gathered.base, staging, gathered.used))
      return false;
    done += piece;
  }
  return true;
}

bool finish_placed_payload(const PayloadPlacement& placement, uint64_t unpacked, const DocumentValues* values,
                           PositionalSink sink) {
  // With nothing placed this is chunk 0, with length 0, and the document is 403 + 6 + 1 = 410
  // bytes long. After exactly 65535 bytes it is the empty chunk 1.
  const uint64_t last = chunk_count(placement.placed) - 1;
  uint8_t chunk_head[FIELD_DATA_HEAD_SIZE];
  format_chunk_head(chunk_head, last, placement.placed, placement.mode);
  const uint8_t zero = 0;
  uint8_t head[DOCUMENT_HEAD_SIZE];
  format_document_head(head, placement.placed, unpacked, placement.mode, values);
  // The document head goes last, and each write runs only if the one before succeeded, so offset 0
  // is not written when an earlier part fails.
  return sink.write_at(sink.context, chunk_offset(last), chunk_head, sizeof chunk_head) &&
         sink.write_at(sink.context, document_size(placement.placed) - 1, &zero, 1) &&
         sink.write_at(sink.context, 0, head, sizeof head);
}

void write_document_into(uint8_t* out, const uint8_t* payload, size_t size, uint64_t unpacked, StorageMode mode,
                         const DocumentValues* values) {
  const uint8_t* from = payload;
  uint8_t* to = out;
  // Both memory callbacks return true in every case, so the result can only be DOCUMENT_WRITTEN
  // and is not looked at.
  write_converted_document(size, unpacked, mode, values, ByteSource{read_on, &from}, ByteSink{write_on, &to});
}

std::vector<uint8_t> build_document(const uint8_t* payload, size_t size, uint64_t unpacked, StorageMode mode,
                                    const DocumentValues* values) {
  std::vector<uint8_t> out(static_cast<size_t>(document_size(size)));
  write_document_into(out.data(), payload, size, unpacked, mode, values);
  return out;
}
