// QTD documents: one table of typed fields and records, little-endian,
// no padding. This header holds the layout, the built-in tables, the
// writers and the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum StorageMode { MODE_TEXT = 0, MODE_LZW = 1 };

inline constexpr size_t TABLE_NAME_SIZE = 20;
inline constexpr size_t FIELD_TEXT_SIZE = 21;
inline constexpr size_t FIELD_INFO_SIZE = 23;  // id, name, type
inline constexpr size_t FIELD_DATA_HEAD_SIZE = 6;  // id, type, len
inline constexpr size_t MAX_FIELD_INFOS = 32;
inline constexpr size_t MAX_RECORDS = 32;
inline constexpr size_t RECORD_FIELD_SLOTS = 2;
inline constexpr uint32_t FIELD_CHUNK_SIZE = 65535;
inline constexpr uint32_t BUILTIN_FIELD_COUNT = 8;
inline constexpr uint32_t METADATA_FIELD_COUNT = 7;  // VERSION .. SIZEUNPACK
inline constexpr uint8_t NO_SECONDARY_KEY = 0xFF;
inline constexpr uint8_t TYPE_DEMO = 0;
inline constexpr uint8_t TYPE_TEXT = 2;
inline constexpr uint8_t TYPE_LZW_CHUNK = 3;
inline constexpr char DOCUMENT_TABLE_NAME[] = "QUINTAR_DOCUMENT";

// File offsets of a document with the eight built-in field descriptors.
inline constexpr size_t HEADER_SIZE =
    TABLE_NAME_SIZE + 4 + BUILTIN_FIELD_COUNT * FIELD_INFO_SIZE + 1 + 4;  // 213
inline constexpr size_t METADATA_ITEM_SIZE = FIELD_DATA_HEAD_SIZE + FIELD_TEXT_SIZE;
// Header, NumberOfFields and the seven metadata items: where chunk 7 starts.
inline constexpr size_t DOCUMENT_HEAD_SIZE =
    HEADER_SIZE + 1 + METADATA_FIELD_COUNT * METADATA_ITEM_SIZE;  // 403
// From this many full chunks on, NumberOfFields and the chunk ids would wrap.
inline constexpr uint64_t MAX_FULL_CHUNKS = 247;

struct FieldDefinition {
  uint32_t id;
  char name[FIELD_TEXT_SIZE];
  char default_value[FIELD_TEXT_SIZE];
};
extern const FieldDefinition FIELD_DEFINITIONS[BUILTIN_FIELD_COUNT];

struct StorageModeName {
  uint32_t id;
  char name[24];
};
extern const StorageModeName STORAGE_MODE_NAMES[2];

// In memory a FieldInfo is laid out as in the file; FieldData points at
// content it does not own.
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
struct Document {
  char TableName[TABLE_NAME_SIZE];
  uint32_t NumberofFieldnInfos;
  QtdFieldInfo FieldInfo[MAX_FIELD_INFOS];
  uint8_t SecondarKeyField;
  uint32_t NumberOfRecords;
  QtdRecord Record[MAX_RECORDS];
};

// Header operations.
void set_table_name(char* table_name, const char* text);
void set_field_info(Document* document, uint8_t id, const char* name, uint8_t type);
void fill_field_info_table(Document* document);
// The header both writers use: table name, the eight descriptors, no
// secondary key, one record.
void fill_document_header(Document* document);

// Serialisation of a converted document, shared by write_document and the
// in-memory form below. format_document_head writes DOCUMENT_HEAD_SIZE bytes.
void format_document_head(uint8_t* out, uint64_t payload, uint64_t unpacked, StorageMode mode);
void format_field_head(uint8_t* out, uint8_t id, uint8_t type, uint32_t len);
// Writes the FieldData head of payload chunk `index` (0 for the first chunk)
// of a payload of `payload` bytes and returns the chunk's len.
uint32_t format_chunk_head(uint8_t* out, uint64_t index, uint64_t payload, StorageMode mode);
// The whole document for a payload in memory; the payload must hold at most
// MAX_FULL_CHUNKS full chunks.
std::vector<uint8_t> build_document(const uint8_t* payload, size_t size, uint64_t unpacked,
                                    StorageMode mode);

// Wraps the first payload_size bytes of `source` into `destination` (the
// sizes come from the caller, see cli.h). Returns 0, or -1 after its message.
int write_document(const char* source, const char* destination, StorageMode mode);

// Writes "DUMMY.QTD" in the working directory and dumps it in hexadecimal.
// Returns 0, or -1 when the file cannot be written.
int write_demo_document();

// A document read back: what the reader found, with offsets into the file.
struct DocumentChunk {
  size_t offset;  // of the chunk's content
  uint32_t len;
  uint8_t id;
  uint8_t type;
};
struct DocumentView {
  std::string table_name;
  std::vector<QtdFieldInfo> field_infos;
  uint8_t secondary_key = 0;
  bool demo = false;  // the demonstration document: one field, type 0
  // Converted documents: the metadata texts in field order and the chunks.
  std::string metadata[METADATA_FIELD_COUNT];
  StorageMode mode = MODE_TEXT;
  uint64_t size_unpack = 0;
  std::vector<DocumentChunk> chunks;
  uint64_t payload_size = 0;
};

// Validates the layout of a whole document file in memory. Returns true and
// fills `view`, or false with a message naming the offset and the field.
// The payload itself (LZW or not) is checked by the caller.
bool read_document(const uint8_t* data, size_t size, DocumentView* view, std::string* error);
