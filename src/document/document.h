// QTD documents: one table of typed fields and records, little-endian,
// no padding. What the rest of the system calls: the writers, the reader
// and the built-in field table.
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
inline constexpr uint32_t FIELD_CHUNK_SIZE = 65535;
inline constexpr uint32_t BUILTIN_FIELD_COUNT = 8;
inline constexpr uint32_t METADATA_FIELD_COUNT = 7;  // VERSION .. SIZEUNPACK

struct FieldDefinition {
  uint32_t id;
  char name[FIELD_TEXT_SIZE];
  char default_value[FIELD_TEXT_SIZE];
};
extern const FieldDefinition FIELD_DEFINITIONS[BUILTIN_FIELD_COUNT];

// A field descriptor, laid out in memory as in the file.
struct QtdFieldInfo {
  uint8_t id;
  char name[FIELD_TEXT_SIZE];
  uint8_t type;
};

// The whole document for a payload in memory; the payload must hold at most
// 247 full chunks.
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
