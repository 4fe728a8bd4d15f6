/*
 * Builds the JSON records of a run and keeps the --records file that collects them.
 * document_record joins a name, a size, a verdict and either the document's contents or its fault
 * into one object, which RunRecords::add prints, counts by its kind and writes out. The calls go
 * start, then add for each record, then finish, which appends the summary and commits the file; a
 * run that leaves before finish has its file abandoned by the destructor. RunRecords takes no
 * lock: the reading commands may build records on worker threads, but add them from the one thread
 * that prints.
 */
#include "cli/qtd/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <variant>

#include "cli/qtd/inputs.h"
#include "cli/qtd/qtd_commands.h"

namespace {

std::string hex_of(const std::string& bytes) {
  static const char HEX[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // Plain char may be signed, so a byte such as 0xE9 would shift to a negative index without
    // this cast; with it the digits are HEX[14] and HEX[9], "e9".
    const auto byte = static_cast<unsigned char>(c);
    hex += HEX[byte >> 4];
    hex += HEX[byte & 0xF];
  }
  return hex;
}

// "2023-11-14T22:13:00Z" for the DATE 202311142213; null for a DATE that
// names no real minute.
Json iso_date(const char* date) {
  time_t when = 0;
  struct tm parts;
  // Broken down as UTC, not local time, because the format below ends in a literal Z.
  if (!date_to_time(date, &when) || gmtime_r(&when, &parts) == nullptr) return nullptr;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The size of the file on disk: the bytes read where it was read whole
// (its length where only its head was), its size otherwise, null for standard input that was not.
Json file_size(const std::string& name, LoadResult result, const LoadedDocument& loaded, bool look) {
  // The byte count is taken from `loaded`, so the record has to be made before unload_document, as
  // load_job does. Other results, LOAD_TOO_LARGE among them, fall through to the lookup by name.
  if (result == LOADED || result == LOAD_MALFORMED) return loaded.head_only ? loaded.file_size : loaded.bytes.size();
  struct stat info;
  if (look && name != "-" && stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    return static_cast<uint64_t>(info.st_size);
  return nullptr;
}

// Changes ASCII letters only and leaves other bytes alone, so the keys made from field names do
// not vary with the locale.
std::string lower_case(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Needs a document that is loaded. The members follow the order of the calls here, and a
// demonstration document ends early with a "field" object in place of "metadata" and
// "date_iso8601".
void add_document(JsonObject* record, const qtd_document* document) {
  const qtd_document_info* info = qtd_document_get_info(document);
  record->emplace_back("kind", info->demo ? "demonstration" : "converted");
  record->emplace_back("table_name", info->table_name);
  JsonArray fields;
  qtd_field field;
  // The count of fields is not asked for: the first index that does not give QTD_OK ends the list.
  for (size_t k = 0; qtd_document_get_field(document, k, &field) == QTD_OK; ++k)
    fields.push_back(JsonObject{{"id", field.id}, {"name", field.name}, {"type", field.type}});
  record->emplace_back("fields", std::move(fields));
  record->emplace_back("secondary_key", info->secondary_key);
  record->emplace_back("storage", storage_name(info));
  qtd_chunk chunk;
  JsonArray chunks;
  for (size_t k = 0; k < info->chunk_count; ++k) {
    qtd_document_get_chunk(document, k, &chunk);
    chunks.push_back(chunk.length);
  }
  record->emplace_back("chunk_count", info->chunk_count);
  record->emplace_back("chunks", std::move(chunks));
  record->emplace_back("payload_size", info->payload_size);
  record->emplace_back("text_size", info->text_size);
  record->emplace_back("compression_ratio", ratio_value(info->payload_size, info->text_size));
  if (info->demo) {
    // A demonstration document is described by its first chunk alone, whose id and type are given
    // besides its length.
    qtd_document_get_chunk(document, 0, &chunk);
    record->emplace_back("field", JsonObject{{"id", chunk.id}, {"type", chunk.type}, {"length", chunk.length}});
    return;
  }
  // Every value as its text, but the length of the text as a number.
  const int size_field = qtd_field_find("SIZEUNPACK");
  JsonObject metadata;
  for (unsigned id = 0; id < qtd_field_count(); ++id) {
    const char* value = qtd_document_value(document, id);
    // A field without a value is left out of the metadata rather than written as null.
    if (value == nullptr) continue;
    if (static_cast<int>(id) == size_field) metadata.emplace_back(lower_case(qtd_field_name(id)), info->text_size);
    else metadata.emplace_back(lower_case(qtd_field_name(id)), value);
  }
  record->emplace_back("metadata", std::move(metadata));
  record->emplace_back("date_iso8601", iso_date(document_value(document, "DATE")));
}

}  // namespace

std::string storage_name(const qtd_document_info* info) {
  return info->demo ? "demo" : qtd_storage_name(info->storage);
}

// RunRecords::add reads the "record" member back to choose how to count, so a new kind passes
// through it uncounted unless it is handled there.
JsonObject record_start(const char* kind) { return {{"schema", JSON_SCHEMA}, {"record", kind}}; }

void add_name(JsonObject* record, const char* key, const std::string& name) {
  record->emplace_back(key, name);
  if (!is_utf8(name)) record->emplace_back(std::string(key) + "_hex", hex_of(name));
}

Json error_object(const std::string& fault) {
  Json offset = nullptr, field = nullptr;
  const std::string marker = "offset ";
  // For "malformed: offset 295: Record[0] FieldData[3] (AUTHOR): runs past the end of the file",
  // the first ": " cuts off "malformed", the next ends the digits 295, and the one after that ends
  // the field, "Record[0] FieldData[3] (AUTHOR)". The message keeps the whole line.
  size_t at = fault.find(": ");
  std::string rest = at == std::string::npos ? fault : fault.substr(at + 2);  // after "malformed: "
  if (rest.rfind(marker, 0) == 0) {
    const size_t end = rest.find(": ");
    const std::string digits = rest.substr(marker.size(), end - marker.size());
    // Where no ": " follows, `end` is npos and substr merely runs to the end of the string; the
    // test of `end` then rejects it. A text that is not all digits leaves the offset null and
    // `rest` uncut.
    if (end != std::string::npos && !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      offset = std::stoull(digits);
      rest = rest.substr(end + 2);
    }
  }
  at = rest.find(": ");
  // Only a malformed document names a field: in other faults, text before a ": " may be something
  // else, so the field stays null.
  if (at != std::string::npos && fault.rfind("malformed: ", 0) == 0) field = rest.substr(0, at);
  return JsonObject{{"offset", std::move(offset)}, {"field", std::move(field)}, {"message", fault}};
}

Json document_record(const std::string& name, LoadResult result, const LoadedDocument& loaded, bool look) {
  JsonObject record = record_start("document");
  add_name(&record, "file", name);
  record.emplace_back("file_size", file_size(name, result, loaded, look));
  // Null where the file could not be read at all.
  record.emplace_back("well_formed", result == LOADED          ? Json(true)
                                     : result == LOAD_UNREADABLE || result == LOAD_NO_MEMORY ? Json(nullptr)
                                                                                             : Json(false));
  // A record has either the document's members or "error", never both; `loaded.document` is used
  // only after LOADED.
  if (result == LOADED)
    add_document(&record, loaded.document);
  else
    record.emplace_back("error", error_object(loaded.fault));
  return record;
}

Json ratio_value(uint64_t payload, uint64_t text) {
  if (text == 0) return nullptr;
  // Adding 0.5 and cutting to an integer rounds to the nearest thousandth: 2 payload bytes for 3
  // text bytes give 666.67, then 667.17, then 667, so 0.667. The early return keeps an empty text
  // from dividing by zero.
  return static_cast<double>(static_cast<long long>(compression_ratio(payload, text) * 1000.0 + 0.5)) / 1000.0;
}

void print_record(const Json& record) {
  std::fputs(json_line(record).c_str(), stdout);
  std::fputc('\n', stdout);
}

Json existing_output(int dir, const char* name) {
  struct stat info;
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  const bool regular = S_ISREG(info.st_mode);
  const char* type = regular ? "file" : S_ISLNK(info.st_mode) ? "symbolic link" : S_ISDIR(info.st_mode) ? "directory" : "other";
  // Opened without following a link or waiting, and only where it is
  // still the regular file looked at.
  LoadResult result = LOAD_UNREADABLE;
  // The name may come to mean something else after fstatat: O_NOFOLLOW refuses a link put there
  // since, and O_NONBLOCK keeps a FIFO from stalling the open.
  const int fd = regular ? openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
  struct stat opened;
  // Device and inode must match the first look, or the verdict would belong to another file than
  // the type and size reported with it. On a mismatch `result` stays LOAD_UNREADABLE and
  // "well_formed" is null.
  if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev && opened.st_ino == info.st_ino) {
    LoadedDocument loaded;
    result = load_document(fd, &loaded);
    unload_document(&loaded);
  }
  if (fd >= 0) close(fd);
  // Null where it could not be read.
  const Json sound = result == LOADED                                     ? Json(true)
                     : result == LOAD_MALFORMED || result == LOAD_TOO_LARGE ? Json(false)
                                                                            : Json(nullptr);
  return JsonObject{{"type", type},
                    {"size", regular ? Json(static_cast<uint64_t>(info.st_size)) : Json(nullptr)},
                    {"well_formed", sound}};
}

// Also runs after a commit, after a failed finish and where no file was opened, so output_abandon
// has to accept a file in any of those states.
RunRecords::~RunRecords() { output_abandon(&file_); }

bool RunRecords::start(const Command& command, const CommandLine& line, bool print, int* status) {
  // `command_` and `path_` borrow their characters from the command and the command line, which
  // must therefore outlive this object.
  command_ = command.name;
  print_ = print;
  const InputSources sources = input_sources(line);
  Shard shard;
  // Kept as text for the summary, index first: index 2 of 8 becomes "2/8". Without a shard that
  // parses, the summary has null.
  if (sources.shard != nullptr && parse_shard(sources.shard, &shard))
    shard_ = std::to_string(shard.index) + "/" + std::to_string(shard.count);
  for (const GivenOption& given : line.options)
    if (given.row->id == OPTION_RECORDS) path_ = given.value.c_str();
  // Without --records no file is opened: `on` then depends on `print` alone, and write_record and
  // finish do nothing.
  if (path_ == nullptr) return true;
  if (std::strcmp(path_, "-") == 0) {
    *status = usage_error(command.name, "--records takes a file; --json prints the records");
    return false;
  }
  // Putting the records in place would replace the list of names the run reads from. A list on
  // standard input has no name to compare.
  if (sources.files_from != nullptr && std::strcmp(sources.files_from, "-") != 0 &&
      same_output(sources.files_from, path_)) {
    *status = usage_error(command.name, std::string("--records ") + path_ + " is the list of names itself");
    return false;
  }
  OutputOptions options;
  options.naming = OUTPUT_USER_NAMED;
  if (!output_open(&file_, path_, options)) {
    report(path_, open_failure("cannot create", errno));
    *status = EXIT_IO;
    return false;
  }
  return true;
}

void RunRecords::add(const Json& record) {
  if (print_) print_record(record);
  // Counted by its kind: a pack record by its status, a document by
  // whether it is sound.
  const auto& members = std::get<JsonObject>(record.value);
  // A record of another kind, such as the "total" of list, is printed and written but not counted
  // as an input.
  const Json* kind = json_member(members, "record");
  const std::string kind_name = kind != nullptr ? std::get<std::string>(kind->value) : "";
  if (kind_name == "pack") {
    // A pack record must have a string "status": the member is used without a test for null. Any
    // status but "packed" and "skipped" counts as failed.
    const std::string status = std::get<std::string>(json_member(members, "status")->value);
    ++counts_[status == "packed" ? 0 : status == "skipped" ? 1 : 2];
    ++inputs_;
  } else if (kind_name == "document") {
    const Json* sound = json_member(members, "well_formed");
    // "well_formed" may be null, on which std::get<bool> would throw, so the type is tested first.
    // True, false and null go to slots 0, 1 and 2, the order of the keys in finish.
    ++counts_[std::holds_alternative<bool>(sound->value) ? (std::get<bool>(sound->value) ? 0 : 1) : 2];
    ++inputs_;
  }
  write_record(record);
}

void RunRecords::write_record(const Json& record) {
  // After one failed write nothing more is written, since a file with a gap must not be committed;
  // finish sees the flag and abandons it.
  if (file_.stream == nullptr || write_failed_) return;
  const std::string text = json_line(record) + "\n";
  // Cleared so that finish does not report a stale error number; zero there means that no reason
  // is known.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_.stream) != text.size()) {
    write_failed_ = true;
    write_error_ = errno;
  }
}

void RunRecords::finish(int* status) {
  if (path_ == nullptr || file_.stream == nullptr) return;
  JsonObject summary = record_start("summary");
  summary.emplace_back("command", command_);
  summary.emplace_back("shard", shard_ ? Json(*shard_) : Json(nullptr));
  summary.emplace_back("inputs", inputs_);
  const bool pack = std::strcmp(command_, "pack") == 0;
  const char* const keys[2][3] = {{"well_formed", "malformed", "unreadable"}, {"packed", "skipped", "failed"}};
  for (int k = 0; k < 3; ++k) summary.emplace_back(keys[pack ? 1 : 0][k], counts_[k]);
  // Goes straight to write_record, so the summary is in FILE only, neither printed on standard
  // output nor counted.
  write_record(summary);
  errno = 0;
  // A failed write, that of the summary included, skips the commit, so FILE is never replaced by a
  // partial one.
  if (!write_failed_ && output_commit(&file_)) return;
  // Saved before output_abandon, whose own calls may change errno.
  const int error = write_failed_ ? write_error_ : errno;
  output_abandon(&file_);
  report(path_, std::string("cannot write") + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  *status = std::max(*status, static_cast<int>(EXIT_IO));
}
