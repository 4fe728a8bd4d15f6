// qtd check --against RECORDS: each document that a record of qtd pack
// --json names is checked as check checks it, and its text, decoded once,
// is compared with the record's SHA-256, since a document holds no
// checksum of its own.
#include "cli/qtd/against.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/json.h"
#include "cli/qtd/ordered.h"
#include "cli/qtd/records.h"
#include "cli/sha256.h"

namespace {

// A record is a few hundred bytes; a line longer than this is none.
constexpr size_t RECORD_LINE_MAX = size_t{1} << 20;

// The lines of the records, read in blocks: a line holds any bytes but its
// newline, a NUL among them, and a line past RECORD_LINE_MAX is passed over
// without being kept.
class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file), block_(size_t{1} << 16) {}
  // The next line without its newline (the last may have none); false at
  // the end or on a read error (error() tells).
  bool next(std::string* line, bool* too_long) {
    line->clear();
    *too_long = false;
    bool any = false;
    for (;;) {
      if (at_ == end_ && !fill()) return any;
      any = true;
      const char* start = block_.data() + at_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
      const size_t length = newline != nullptr ? static_cast<size_t>(newline - start) : end_ - at_;
      const size_t room = RECORD_LINE_MAX - std::min(line->size(), RECORD_LINE_MAX);
      if (length > room) *too_long = true;
      line->append(start, std::min(length, room));
      at_ += length;
      if (newline != nullptr) {
        ++at_;
        return true;
      }
    }
  }
  int error() const { return error_; }

 private:
  bool fill() {
    at_ = 0;
    end_ = std::fread(block_.data(), 1, block_.size(), file_);
    if (end_ == 0 && std::ferror(file_)) error_ = errno != 0 ? errno : EIO;
    return end_ > 0;
  }
  FILE* file_;
  std::vector<char> block_;
  size_t at_ = 0, end_ = 0;
  int error_ = 0;
};

// One line of the records and what became of the document it names.
struct AgainstJob {
  size_t line = 0;
  std::string unusable;  // why the line is no record; empty for one
  bool skipped = false;  // a record of anything but a packed document
  std::string name;      // the document's file
  std::string expected;  // its text's SHA-256, lower case
  LoadResult result = LOADED;
  std::string fault;
  bool matches = false;
};

const std::string* string_member(const JsonObject& record, const char* key) {
  const Json* value = json_member(record, key);
  return value != nullptr ? std::get_if<std::string>(&value->value) : nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that `hex` spells; false for anything but pairs of hex digits.
bool from_hex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t k = 0; k < hex.size(); k += 2) {
    const int high = hex_digit(hex[k]), low = hex_digit(hex[k + 1]);
    if (high < 0 || low < 0) return false;
    *bytes += static_cast<char>(high << 4 | low);
  }
  return true;
}

// What the line asks for: the document and the digest of its text, or
// `skipped`, or why it is no record.
void read_record(const std::string& line, AgainstJob* job) {
  Json value;
  std::string error;
  if (!json_parse(line, &value, &error)) {
    job->unusable = "not a JSON record: " + error;
    return;
  }
  const JsonObject* record = std::get_if<JsonObject>(&value.value);
  const Json* schema = record != nullptr ? json_member(*record, "schema") : nullptr;
  const int64_t* number = schema != nullptr ? std::get_if<int64_t>(&schema->value) : nullptr;
  const std::string* kind = record != nullptr ? string_member(*record, "record") : nullptr;
  if (number == nullptr || kind == nullptr) {
    job->unusable = "not a record of qtd's: no schema or kind of record";
    return;
  }
  if (*number != JSON_SCHEMA) {
    job->unusable = "a record of schema " + std::to_string(*number) + ", not " + std::to_string(JSON_SCHEMA);
    return;
  }
  const std::string* status = string_member(*record, "status");
  if (*kind != "pack" || (status != nullptr && *status != "packed")) {
    job->skipped = true;
    return;
  }
  const std::string* output = string_member(*record, "output");
  const std::string* output_hex = string_member(*record, "output_hex");
  const std::string* digest = string_member(*record, "text_sha256");
  std::string bytes;
  if (status == nullptr || output == nullptr) {
    job->unusable = "a pack record without its status or output";
    return;
  }
  if (digest == nullptr || digest->size() != 64 || !from_hex(*digest, &bytes)) {
    job->unusable = "a packed record without a text_sha256";
    return;
  }
  if (output_hex != nullptr && !from_hex(*output_hex, &job->name)) {
    job->unusable = "an output_hex that is not hexadecimal";
    return;
  }
  if (output_hex == nullptr) job->name = *output;
  if (job->name.empty()) {
    job->unusable = "a document written to standard output: no file to check";
    return;
  }
  for (const char c : *digest) job->expected += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
}

int write_to_hash(void* hash, const void* data, size_t size) {
  static_cast<Sha256*>(hash)->update(data, size);
  return 1;
}

// The SHA-256 of the text of the open document, decoded once with the
// checks write_text makes on the way.
TextResult text_digest(LoadedDocument* loaded, std::string* hex) {
  Sha256 hash;
  const TextResult result = decode_to(loaded, write_to_hash, &hash);
  *hex = hash.hex();
  return result;
}

// On a worker: the document loaded as check loads it and its text hashed.
void check_document(AgainstJob* job) {
  if (!job->unusable.empty() || job->skipped) return;
  LoadedDocument loaded;
  loaded.check_text = false;
  // A file named "-" is not standard input here.
  const std::string path = job->name == "-" ? "./-" : job->name;
  try {
    job->result = load_document(path.c_str(), &loaded);
    if (job->result == LOADED) {
      std::string digest;
      const TextResult decoded = text_digest(&loaded, &digest);
      if (decoded != TEXT_WRITTEN) job->result = load_result(decoded);
      job->matches = decoded == TEXT_WRITTEN && digest == job->expected;
    }
  } catch (const std::bad_alloc&) {
    job->result = LOAD_NO_MEMORY;
    loaded.fault = "out of memory";
  }
  job->fault = loaded.fault;
  unload_document(&loaded);
}

struct Tally {
  int status = EXIT_OK;
  size_t checked = 0;
  size_t differ = 0;
  size_t unusable = 0;
};

// What became of one line, as check prints it: "NAME: ok", "NAME: FAILED"
// where the text differs, the fault of a malformed document on standard
// output, that of a file that cannot be read on standard error.
void print_job(const AgainstJob& job, const std::string& records, bool quiet, Tally* tally) {
  if (job.skipped) return;
  if (!job.unusable.empty()) {
    ++tally->unusable;
    tally->status = std::max(tally->status, EXIT_USAGE);
    if (!quiet) report(records + ":" + std::to_string(job.line), job.unusable);
    return;
  }
  ++tally->checked;
  const bool differs = job.result == LOADED && !job.matches;
  if (differs) ++tally->differ;
  if (job.result != LOADED) tally->status = std::max(tally->status, status_of(job.result));
  if (differs) tally->status = std::max(tally->status, EXIT_MALFORMED);
  if (quiet) return;
  if (job.result == LOADED || job.result == LOAD_MALFORMED)
    std::printf("%s: %s\n", displayable(job.name.c_str()).c_str(),
                job.result == LOAD_MALFORMED ? displayable(job.fault.c_str()).c_str()
                : job.matches               ? "ok"
                                            : "FAILED");
  else
    report(job.name, job.fault);
}

bool given(const CommandLine& line, const char* name) {
  return std::any_of(line.options.begin(), line.options.end(),
                     [name](const GivenOption& option) { return std::strcmp(option.row->name, name) == 0; });
}

}  // namespace

int check_against(const Command& command, const CommandLine& line) {
  const char* records = nullptr;
  for (const GivenOption& option : line.options)
    if (option.row->id == OPTION_AGAINST) records = option.value.c_str();
  const InputSources sources = input_sources(line);
  if (!line.operands.empty() || sources.recursive || sources.files_from != nullptr)
    return usage_error(command.name, "--against takes no documents: its records name them");
  if (given(line, "json"))
    return usage_error(command.name, "--against and --json contradict each other");
  if (given(line, "records") || given(line, "shard") || given(line, "base"))
    return usage_error(command.name, "--against takes no --records, --shard or --base");
  const bool quiet = given(line, "quiet");
  int status = EXIT_OK;
  const long workers = jobs_wanted(command.name, line, &status);
  if (workers == 0) return status;

  const bool standard = std::strcmp(records, "-") == 0;
  const std::string shown = standard ? "standard input" : records;
  FILE* file = standard ? stdin : std::fopen(records, "rb");
  if (file == nullptr) {
    if (!quiet) report(shown, open_failure("cannot read", errno));
    return EXIT_IO;
  }
  Tally tally;
  {
    OrderedWork<AgainstJob> jobs(workers, [](AgainstJob* job, PlaceCache*) { check_document(job); });
    LineReader reader(file);
    std::string text;
    bool too_long = false;
    size_t number = 0;
    const auto make = [&](AgainstJob* job) {
      if (!reader.next(&text, &too_long)) return false;
      *job = AgainstJob();
      job->line = ++number;
      if (too_long) job->unusable = "a line longer than any record";
      else read_record(text, job);
      return true;
    };
    const auto print = [&](AgainstJob* job) {
      print_job(*job, shown, quiet, &tally);
      return true;
    };
    jobs.run(make, print, [](AgainstJob*) {});
    if (reader.error() != 0) {
      if (!quiet) report(shown, open_failure("cannot read", reader.error()));
      tally.status = std::max(tally.status, EXIT_IO);
    }
  }
  if (!standard) std::fclose(file);
  if (tally.checked == 0 && tally.unusable == 0 && tally.status == EXIT_OK) {
    if (!quiet) report(shown, "holds no record of a packed document");
    return EXIT_USAGE;
  }
  if (!quiet && tally.differ > 0)
    std::fprintf(stderr, "qtd: %zu of %zu texts did not match their records\n", tally.differ, tally.checked);
  return tally.status;
}
