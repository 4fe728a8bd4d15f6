// The header operations and the byte layout of QTD documents, shared by
// the writers and the reader. Internal to the document folder (and its
// tests).
#pragma once

#include "document/document.h"

inline constexpr char DOCUMENT_TABLE_NAME[] = "QUINTAR_DOCUMENT";

// Header operations.
void set_table_name(char* table_name, const char* text);
void set_field_info(DocumentTable* table, uint8_t id, const char* name, uint8_t type);
void fill_field_info_table(DocumentTable* table);

// The header of a document, field by field, as both writers store it
// (HEADER_SIZE bytes for the eight built-in descriptors); returns the end.
uint8_t* format_header(uint8_t* out, const DocumentTable& table);

// The FIELD_TEXT_SIZE bytes of a value that the writer forms (MODE,
// SIZEUNPACK): `text` and its zero written over the field's default, whose
// later bytes stay. A value a caller chose fills a zeroed slot instead.
void formed_value_slot(uint8_t* slot, uint32_t field, const char* text);
// SIZEUNPACK's text for a text of `unpacked` bytes: its decimal digits.
void size_unpack_text(char* digits, uint64_t unpacked);

// The head of a converted document: DOCUMENT_HEAD_SIZE bytes.
void format_document_head(uint8_t* out, uint64_t payload, uint64_t unpacked, StorageMode mode,
                          const DocumentValues* values);
void format_field_head(uint8_t* out, uint8_t id, uint8_t type, uint32_t len);
// Writes the FieldData head of payload chunk `index` (0 for the first chunk)
// of a payload of `payload` bytes and returns the chunk's len.
uint32_t format_chunk_head(uint8_t* out, uint64_t index, uint64_t payload, StorageMode mode);
// The type of payload chunk `index` of `count` chunks.
uint8_t chunk_type(StorageMode mode, uint64_t index, uint64_t count);

uint32_t read_u32(const uint8_t* p);
