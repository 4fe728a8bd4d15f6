// The byte layout of QTD documents and the in-memory Document that the
// writers fill. Internal to the document folder (and its tests).
#pragma once

#include "document/document.h"

inline constexpr size_t MAX_RECORDS = 32;
inline constexpr size_t RECORD_FIELD_SLOTS = 2;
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

struct StorageModeName {
  uint32_t id;
  char name[24];
};
extern const StorageModeName STORAGE_MODE_NAMES[2];

// The in-memory document: a FieldInfo as in the file; a FieldData points
// at content it does not own.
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

// The header of a document, field by field, as both writers store it
// (HEADER_SIZE bytes for the eight built-in descriptors); returns the end.
uint8_t* format_header(uint8_t* out, const Document& document);

// Serialisation of a converted document, shared by write_document and
// build_document. format_document_head writes DOCUMENT_HEAD_SIZE bytes.
void format_document_head(uint8_t* out, uint64_t payload, uint64_t unpacked, StorageMode mode);
void format_field_head(uint8_t* out, uint8_t id, uint8_t type, uint32_t len);
// Writes the FieldData head of payload chunk `index` (0 for the first chunk)
// of a payload of `payload` bytes and returns the chunk's len.
uint32_t format_chunk_head(uint8_t* out, uint64_t index, uint64_t payload, StorageMode mode);
