// QTD documents: one table of typed fields and records, little-endian,
// no padding. What the layers above call: the layout's sizes, the field
// table, the storage-mode table, the writer of converted documents, the
// demonstration document and the reader. Everything works on memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lzw/lzw.h"

inline constexpr size_t TABLE_NAME_SIZE = 20;
inline constexpr size_t FIELD_TEXT_SIZE = 21;  // a name or a metadata value, zero-terminated
inline constexpr size_t FIELD_INFO_SIZE = 23;  // id, name, type
inline constexpr size_t FIELD_DATA_HEAD_SIZE = 6;  // id, type, len
inline constexpr size_t MAX_FIELD_INFOS = 32;
inline constexpr size_t MAX_RECORDS = 32;
inline constexpr size_t RECORD_FIELD_SLOTS = 2;
inline constexpr uint8_t NO_SECONDARY_KEY = 0xFF;
inline constexpr uint8_t TYPE_DEMO = 0;
inline constexpr uint8_t TYPE_TEXT = 2;
inline constexpr uint8_t TYPE_LZW_CHUNK = 3;

// ---- The field table ---------------------------------------------------
// The built-in fields, in the order of their ids. Every metadata value
// (ids below FIELD_CONTENT) has a record item of FIELD_TEXT_SIZE bytes;
// CONTENT carries the payload in chunks.
enum FieldId : uint32_t {
  FIELD_VERSION,
  FIELD_MODE,
  FIELD_DOCNAME,
  FIELD_AUTHOR,
  FIELD_PUBLISHER,
  FIELD_DATE,
  FIELD_SIZEUNPACK,
  FIELD_CONTENT,
};
inline constexpr uint32_t BUILTIN_FIELD_COUNT = FIELD_CONTENT + 1;
inline constexpr uint32_t METADATA_FIELD_COUNT = FIELD_CONTENT;  // VERSION .. SIZEUNPACK

struct FieldDefinition {
  uint32_t id;
  char name[FIELD_TEXT_SIZE];
  char default_value[FIELD_TEXT_SIZE];  // never written for CONTENT
  bool settable;  // a caller may choose the value; the writer forms the others
};
extern const FieldDefinition FIELD_DEFINITIONS[BUILTIN_FIELD_COUNT];
// The row named `name`, or nullptr.
const FieldDefinition* find_field(const char* name);

// The metadata a caller chooses, by field id; nullptr takes the default.
struct DocumentValues {
  const char* text[METADATA_FIELD_COUNT];
};
enum ValuesCheck { VALUES_OK, VALUE_TOO_LONG, VALUE_NOT_SETTABLE };
// Whether every value given belongs to a settable field and fits its slot
// (FIELD_TEXT_SIZE - 1 bytes). `values` may be nullptr.
ValuesCheck check_values(const DocumentValues* values);

// ---- The chunk rule ----------------------------------------------------
// A payload lies in full chunks of FIELD_CHUNK_SIZE bytes and one final
// chunk of the rest, empty when the payload fills its last chunk.
inline constexpr uint32_t FIELD_CHUNK_SIZE = 65535;
inline constexpr uint32_t FINAL_CHUNK_MAX = FIELD_CHUNK_SIZE - 1;
constexpr uint64_t chunk_count(uint64_t payload) { return payload / FIELD_CHUNK_SIZE + 1; }
// NumberOfFields counts the metadata items and the chunks in one byte.
inline constexpr uint64_t MAX_RECORD_FIELDS = 255;
inline constexpr uint64_t MAX_CHUNKS = MAX_RECORD_FIELDS - METADATA_FIELD_COUNT;  // 248
// The largest payload a document can hold.
inline constexpr uint64_t MAX_PAYLOAD_SIZE = MAX_CHUNKS * FIELD_CHUNK_SIZE - 1;
static_assert(chunk_count(MAX_PAYLOAD_SIZE) == MAX_CHUNKS && chunk_count(MAX_PAYLOAD_SIZE + 1) == MAX_CHUNKS + 1);

// File offsets of a document with the eight built-in field descriptors.
inline constexpr size_t HEADER_SIZE =
    TABLE_NAME_SIZE + 4 + BUILTIN_FIELD_COUNT * FIELD_INFO_SIZE + 1 + 4;  // 213
inline constexpr size_t METADATA_ITEM_SIZE = FIELD_DATA_HEAD_SIZE + FIELD_TEXT_SIZE;
// Header, NumberOfFields and the seven metadata items: where the first
// chunk starts.
inline constexpr size_t DOCUMENT_HEAD_SIZE =
    HEADER_SIZE + 1 + METADATA_FIELD_COUNT * METADATA_ITEM_SIZE;  // 403

// The length of a converted document with a payload of `payload` bytes:
// its head, a FieldData head per chunk, the payload and the zero byte.
constexpr uint64_t document_size(uint64_t payload) {
  return DOCUMENT_HEAD_SIZE + FIELD_DATA_HEAD_SIZE * chunk_count(payload) + payload + 1;
}
inline constexpr uint64_t MAX_DOCUMENT_SIZE = document_size(MAX_PAYLOAD_SIZE);

// ---- The storage-mode table --------------------------------------------
// Makes a payload from a text given in pieces. `create` gives nullptr and
// `update` and `finish` false when memory runs out.
struct PayloadEncoder {
  void* (*create)();
  bool (*update)(void* state, const uint8_t* text, size_t size);
  bool (*finish)(void* state);
  const uint8_t* (*payload)(const void* state, size_t* size);  // all of it so far
  // The payload's first bytes that no later update changes, and their
  // dropping once they are written out (payload() then starts after them).
  size_t (*settled)(const void* state);
  void (*drop_front)(void* state, size_t size);
  void (*destroy)(void* state);
};
// What decoding a payload came to: the codec's status and, on LZW_OK,
// whether the payload is exactly what the encoder writes, nothing after it.
struct PayloadResult {
  LzwStatus status;
  bool exact;
};
// Hands the text of the `size` payload bytes that `payload` reads to `sink`,
// on up to `threads` threads (1: the calling thread alone).
using PayloadDecoder = PayloadResult (*)(StreamReader payload, uint64_t size, ByteSink sink, unsigned threads);

// A storage mode: the MODE value that names it, its payload codec and the
// type of its full chunks (the final chunk is always TYPE_TEXT). A new mode
// is a row here and its codec; a mode's number is its row.
enum StorageMode : uint32_t { MODE_TEXT, MODE_LZW, STORAGE_MODES_END };
inline constexpr uint32_t STORAGE_MODE_COUNT = STORAGE_MODES_END;
struct StorageModeRow {
  StorageMode mode;
  const char* name;
  uint8_t full_chunk_type;
  PayloadEncoder encoder;
  PayloadDecoder decode;
};
extern const StorageModeRow STORAGE_MODES[STORAGE_MODE_COUNT];
// The row of a MODE value, or nullptr.
const StorageModeRow* find_storage_mode(const char* name);

// ---- Coding a text -----------------------------------------------------
// Where a text comes from: `read` stores up to `capacity` bytes at `data`
// and returns their number, 0 at the end, negative when the text cannot be
// read. `interrupt` (nullptr: none) makes a read that waits for its source
// return at once; the coder calls it, from its own thread, when it stops a
// run while the text is read ahead.
struct TextSource {
  ptrdiff_t (*read)(void* context, uint8_t* data, size_t capacity);
  void (*interrupt)(void* context);
  void* context;
};

// How code_text runs. With `threads` the text is read ahead on a thread of
// its own and the payload handed to the sink on another while the coder
// runs on the caller's; where they or their memory cannot be had (or the
// build has no threads), all on the caller's. With `hold` the payload
// stays with the encoder and reaches the sink whole, in one piece, at the
// end; otherwise it goes out a SETTLED_BLOCK at a time as it settles.
struct CodingOptions {
  bool threads = false;
  bool hold = false;
};
inline constexpr size_t SETTLED_BLOCK = size_t{1} << 20;

enum CodingStatus { CODED, CODING_INPUT_FAILED, CODING_NO_MEMORY, CODING_TOO_LARGE, CODING_OUTPUT_FAILED };
struct CodingResult {
  CodingStatus status;
  uint64_t text_size;     // text bytes coded (up to a failure)
  uint64_t payload_size;  // payload bytes the sink took
};

// Codes the text of `source` with `encoder` (on `state`, a state its
// create() made) and hands the payload to `sink` in order, from one thread
// at a time: CODED once the sink has taken the whole payload. It stops at
// the first failure: a read, memory, a payload past MAX_PAYLOAD_SIZE (by
// one read at most), or the sink refusing a block (nothing more reaches it
// then). Everything a run needs is allocated before the first read, and
// every thread is joined before it returns.
CodingResult code_text(const PayloadEncoder& encoder, void* state, TextSource source, ByteSink sink,
                       CodingOptions options);

// ---- Writing -----------------------------------------------------------
// Supplies the next `size` bytes of a payload; false when it cannot.
struct ByteSource {
  bool (*read)(void* context, uint8_t* data, size_t size);
  void* context;
};

enum DocumentWrite { DOCUMENT_WRITTEN, DOCUMENT_SOURCE_FAILED, DOCUMENT_SINK_FAILED };

// Writes the converted document for a payload of `payload` bytes (at most
// MAX_PAYLOAD_SIZE) to `sink`: the head, each chunk's head and its content
// taken from `source`, and the closing zero byte. `values` may be nullptr
// (all defaults) and must pass check_values. Memory: a small buffer, whatever the
// payload.
DocumentWrite write_converted_document(uint64_t payload, uint64_t unpacked, StorageMode mode,
                                       const DocumentValues* values, ByteSource source, ByteSink sink);

// A converted document written while its payload still arrives, to a sink
// that writes at any offset: each payload byte goes to its place at once, a
// chunk's head once the chunk is full, and finish_placed_payload writes
// the parts that depend on the final size (the last chunk's head, the
// closing zero, the document head). The bytes are those of
// write_converted_document.
struct PositionalSink {
  bool (*write_at)(void* context, uint64_t offset, const uint8_t* data, size_t size);
  void* context;
};
struct PayloadPlacement {
  StorageMode mode;
  uint64_t placed;  // payload bytes written so far
};
// False when the sink fails or the payload would pass MAX_PAYLOAD_SIZE.
bool place_payload(PayloadPlacement* placement, const uint8_t* data, size_t size, PositionalSink sink);
// place_payload with the bytes gathered in `staging` (GATHER_BYTES bytes;
// nullptr: each piece goes out alone) and written GATHER_PIECE payload
// bytes and their chunk heads at a time: one large write costs the kernel
// a fraction of a write per chunk (8 MiB in 50,000-byte writes 3.8 ms, in
// 256 KiB writes 1.9 ms, larger ones no less).
inline constexpr size_t GATHER_PIECE = size_t{1} << 18;
inline constexpr size_t GATHER_BYTES = GATHER_PIECE + FIELD_DATA_HEAD_SIZE * (chunk_count(GATHER_PIECE) + 1);
bool place_payload_gathered(PayloadPlacement* placement, const uint8_t* data, size_t size, uint8_t* staging,
                            PositionalSink sink);
bool finish_placed_payload(const PayloadPlacement& placement, uint64_t unpacked, const DocumentValues* values,
                           PositionalSink sink);

// The whole document for a payload in memory (at most MAX_PAYLOAD_SIZE
// bytes), through write_converted_document: into the document_size(size)
// bytes at `out`, or as a vector.
void write_document_into(uint8_t* out, const uint8_t* payload, size_t size, uint64_t unpacked, StorageMode mode,
                         const DocumentValues* values);
std::vector<uint8_t> build_document(const uint8_t* payload, size_t size, uint64_t unpacked, StorageMode mode,
                                    const DocumentValues* values = nullptr);

// Puts the values given (nullptr leaves one) into the metadata slots of the
// converted document at `data`, which read_document has accepted: each
// fills its slot as the writer forms a chosen value. The values must pass
// check_values; nothing else of the document changes.
void set_document_values(uint8_t* data, const DocumentValues& values);

// ---- The in-memory table -----------------------------------------------
// The table as the format lays it out: a FieldInfo as in the file; a
// FieldData points at content it does not own. The PascalCase member
// names, misspellings included, are the format's own field names, kept
// so that they match its descriptions and the reader's messages.
struct QtdFieldInfo {
  uint8_t id;
  char name[FIELD_TEXT_SIZE];
  uint8_t type;
};
struct QtdFieldData {
  uint8_t id;
  uint8_t type;
  uint32_t len;
  const uint8_t* content;
};
struct QtdRecord {
  uint8_t NumberOfFields;
  QtdFieldData FieldData[RECORD_FIELD_SLOTS];
};
struct DocumentTable {
  char TableName[TABLE_NAME_SIZE];
  uint32_t NumberofFieldnInfos;
  QtdFieldInfo FieldInfo[MAX_FIELD_INFOS];
  uint8_t SecondarKeyField;
  uint32_t NumberOfRecords;
  QtdRecord Record[MAX_RECORDS];
};

// The header every document has: table name, the eight descriptors, no
// secondary key, one record.
void fill_document_header(DocumentTable* table);

// The demonstration document: the common header and one record with one
// field (id 0, type 0, "TEST"), as a table and as its file bytes.
DocumentTable demo_document();
std::vector<uint8_t> serialise_demo_document(const DocumentTable& table);

// ---- Reading -----------------------------------------------------------
// What the reader found in a document, with offsets into the file.
struct DocumentChunk {
  size_t offset;  // of the chunk's content
  uint32_t len;
  uint8_t id;
  uint8_t type;
};
struct DocumentLayout {
  std::string table_name;
  std::vector<QtdFieldInfo> field_infos;
  uint8_t secondary_key = 0;
  bool demo = false;  // the demonstration document: one field, type 0
  // Converted documents: the metadata texts by field id and the chunks.
  std::string metadata[METADATA_FIELD_COUNT];
  StorageMode mode = MODE_TEXT;
  uint64_t size_unpack = 0;
  std::vector<DocumentChunk> chunks;
  uint64_t payload_size = 0;
};

// Validates the layout of a whole document file in memory. Returns true and
// fills `layout`, or false with a message naming the offset and the field.
// The payload itself is checked by its storage mode's decoder.
bool read_document(const uint8_t* data, size_t size, DocumentLayout* layout, std::string* error);
// The same check of a document file of `size` bytes read through `source`
// at the offsets the layout names: its head, each chunk's head and the
// closing zero byte (the demonstration document's field), never the
// payload. The bytes are read HEAD_WINDOW at a time from the first part
// that lies outside the bytes read last, so that a small document is one
// read. HEAD_UNREADABLE where the source fails or gives fewer bytes than
// the file has (`error` empty).
inline constexpr size_t HEAD_WINDOW = 4096;
enum HeadRead { HEAD_READ, HEAD_MALFORMED, HEAD_UNREADABLE };
HeadRead read_document_head(StreamReader source, size_t size, DocumentLayout* layout, std::string* error);

// The parts of a document's bytes in file order: the header's fields, the
// eight field descriptors, the record's count and items (each item's head
// and content together) where the bytes before them place them, the
// trailing zero byte and whatever follows. Nothing is checked; a part the
// bytes end in is cut to them, and the walk stops there.
enum PartKind : uint32_t {
  PART_TABLE_NAME,
  PART_FIELD_INFO_COUNT,
  PART_FIELD_INFO,
  PART_SECONDARY_KEY,
  PART_RECORD_COUNT,
  PART_FIELD_COUNT,
  PART_VALUE,
  PART_CHUNK,
  PART_DEMO_FIELD,
  PART_END,
  PART_REST,
};
struct DocumentPart {
  uint64_t offset;
  uint64_t length;
  PartKind kind;
  uint32_t index;  // of the descriptor or the record item
};
std::vector<DocumentPart> document_parts(const uint8_t* data, size_t size);
// A part's name as read_document's messages name it ("FieldInfo[3]",
// "Record[0] FieldData[2] (DOCNAME)").
std::string part_name(const DocumentPart& part);

// The payload of a document read by read_document, as a stream readable at
// any offset (by several threads at once) over the document's bytes.
struct ChunkedPayload {
  const uint8_t* document;
  const std::vector<DocumentChunk>* chunks;
  uint64_t size;
};
StreamReader chunked_payload_reader(const ChunkedPayload* payload);
