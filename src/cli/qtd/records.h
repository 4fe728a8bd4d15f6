// The JSON records that qtd writes for scripts: JSON Lines, one object a
// line, of one schema for info, list, check and pack. Internal to
// src/cli/qtd; `man qtd` describes the schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/json.h"
#include "file/file.h"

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

// What lies at an output that a run leaves as it is (-n): {"type": "file",
// "symbolic link", "directory" or "other", "size" and "well_formed" (a
// regular file only, null otherwise)}, looked at in the directory `dir`
// without following a link; null where nothing lies there.
Json existing_output(int dir, const char* name);

inline constexpr OptionSpec RECORDS_OPTION = {
    OPTION_RECORDS, '\0', "records", OptionValue::FILE, "FILE",
    "write the JSON records to FILE too, then a summary;\nFILE is whole or not written at all"};

// The records of a run: printed on standard output with --json, written
// to FILE with --records (through the output layer: a temporary file put
// in place at the end, so that a run killed on the way leaves FILE as it
// was), and counted for the summary that ends FILE.
class RunRecords {
 public:
  RunRecords() = default;
  RunRecords(const RunRecords&) = delete;
  RunRecords& operator=(const RunRecords&) = delete;
  ~RunRecords();
  // Takes --records from the command line, `print` for --json; opens FILE.
  // False, with *status set, after a usage error or where FILE cannot be
  // created.
  bool start(const Command& command, const CommandLine& line, bool print, int* status);
  // Whether the run makes records at all.
  bool on() const { return print_ || file_.stream != nullptr; }
  // Prints and writes one record, and counts it.
  void add(const Json& record);
  // Writes the summary and puts FILE in place; a failure is reported and
  // raises *status.
  void finish(int* status);

 private:
  // Writes one record to the --records file, once it is open.
  void write_record(const Json& record);
  const char* command_ = "";
  bool print_ = false;
  const char* path_ = nullptr;
  OutputFile file_;
  bool write_failed_ = false;
  int write_error_ = 0;
  std::optional<std::string> shard_;
  uint64_t inputs_ = 0;
  uint64_t counts_[3] = {};  // pack: packed, skipped, failed; readers: well_formed, malformed, unreadable
};
