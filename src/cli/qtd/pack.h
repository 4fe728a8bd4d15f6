// qtd pack's parts: its settings, the jobs of a batch, and the calls
// between the command (pack.cpp), the batch runner (pack_batch.cpp), the
// packing of one input (pack_one.cpp) and its records (pack_records.cpp).
// Internal to src/cli/qtd.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/qtd/inputs.h"
#include "cli/qtd/json.h"
#include "cli/qtd/values.h"
#include "qtd.h"

class RunRecords;

inline constexpr const char* PACK_NAME = "pack";
// From this many full chunks on, qtdpack warns that the data are too large
// for one record.
inline constexpr uint64_t WARN_FULL_CHUNKS = 2;
inline constexpr long MAX_JOBS = 1024;

struct PackSettings {
  int storage = QTD_PACK_DEFAULT_STORAGE;  // a storage mode, or QTD_STORAGE_AUTO
  bool force = false;
  bool no_clobber = false;  // -n: an existing output is skipped, silently
  bool warnings = true;     // off with -q and --no-warnings
  bool quiet = false;
  bool verbose = false;
  bool json = false;  // a JSON record per input on standard output
  // Where the records go, --json or --records; null where none are made
  // (then neither digests nor what lies at a skipped output are looked at).
  RunRecords* records = nullptr;
  const char* output = nullptr;  // -o OUT; "-" and -c: standard output
  ChosenValues values;
  const char* source_date_epoch = nullptr;  // its text, for the library's defaults
  long jobs = 0;
  OutputPlace place;
  int out_dir = -1;  // --output-dir, open

  // One input on several CPUs: read ahead and written behind on threads
  // of the library's while the coder runs (a regular file alone, whose
  // reads always return).
  bool one_input = false;
};

// One input and what became of it.
struct PackJob {
  const char* input = nullptr;
  const Input* source = nullptr;
  std::string output;  // empty: standard output
  std::string refusal;  // set before the run: the file is not converted
  int refusal_status = EXIT_MALFORMED;
  int mode = -1;  // the input's permission bits, for its document
  int group = -1;  // the input's group
  int status = EXIT_OK;
  std::string messages;  // lines for standard error, in order
  std::string error;     // the first failure, without "qtd: "
  bool skipped = false;  // -n and an output that exists
  Json existing;         // what lies at a skipped output (existing_output), for its record
  std::string left_out;  // why a link met in a tree was left out
  bool short_of_resources = false;  // failed for want of descriptors or memory: worth a try with fewer at once
  uint64_t input_size = 0;  // the bytes read
  std::optional<qtd_document_info> info;  // of the document written
  size_t document_size = 0;
  // With records: SHA-256 of the text read and of the document written, in hex
  // (document_sha256 empty where it could not be read back).
  std::string text_sha256, document_sha256;
};


// From this many full chunks on, a document earns the chunk warning.
inline bool warned_of_chunks(const PackJob& job) {
  return job.info && job.info->chunk_count - 1 >= WARN_FULL_CHUNKS;
}

inline bool is_standard(const char* name) { return name[0] == '-' && name[1] == '\0'; }
inline std::string display(const char* name) { return is_standard(name) ? "standard input" : name; }
inline std::string display_output(const std::string& name) { return name.empty() ? "standard output" : name; }

// Adds a line for standard error to the job's messages; a failure's status
// raises the job's, and the first failure is its error.
void add_message(PackJob* job, int status, const std::string& line);

// Converts one input, whole, and writes its document: the job's messages,
// status and summary say what came of it. `bytes_read` counts the batch's
// progress; `places` holds the directories open from the job before.
void pack_one(const PackSettings& settings, PackJob* job, std::atomic<uint64_t>* bytes_read, PlaceCache* places);

// The threads a batch of `jobs` inputs runs on: -j N, else the CPUs.
long worker_count(const PackSettings& settings, size_t jobs);

// Packs each input on the workers and prints each one's messages and record
// in input order as soon as it and those before it are done, each job made
// as its turn nears and dropped once printed; the status. `refusals` are
// the inputs refused before the run.
int run_batch(const PackSettings& settings, const InputList& inputs, const OutputOf& output_of,
              const Refusals& refusals);

// The JSON record of one input: what became of it and, once packed, the
// sizes of its document.
Json pack_record(const PackJob& job);
