// The JSON records that qtd writes for scripts: JSON Lines, one object a
// line, of one schema for info, list, check and pack. Internal to
// src/cli/qtd; `man qtd` describes the schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/documents.h"
#include "cli/qtd/json.h"

// The version of the schema: raised when a key changes its meaning or goes.
inline constexpr int JSON_SCHEMA = 1;

// {"schema": 1, "record": KIND}, the start of every record.
JsonObject record_start(const char* kind);

// Adds KEY: the name as a JSON string and, where the name is not UTF-8,
// KEY_hex: its bytes in hexadecimal, so that the file can be found again.
void add_name(JsonObject* record, const char* key, const std::string& name);

// {"offset", "field", "message"} of a fault line such as "malformed:
// offset 295: Record[0] FieldData[3] (AUTHOR): runs past the end of the
// file"; offset and field are null where the line names none.
Json error_object(const std::string& fault);

// The record of a file that info, list and check read: a sound document
// (its table, values, chunks and sizes) or the fault of one that is not.
// The size of a file that could not be read is looked up by its name only
// where `look`: a name the walk left out is never followed.
Json document_record(const std::string& name, LoadResult result, const LoadedDocument& loaded, bool look = true);

// "LZW", "TEXT" or, for the demonstration document, "demo".
std::string storage_name(const qtd_document_info* info);

// Payload bytes per text byte to three decimals; null for an empty text.
Json ratio_value(uint64_t payload, uint64_t text);

// Writes the record on one line of standard output.
void print_record(const Json& record);
