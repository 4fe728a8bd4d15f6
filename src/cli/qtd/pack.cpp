// qtd pack: texts into documents, without a stream file, several at once:
// the options, the jobs of a command line and the refusals found before
// the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/pack.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/records.h"
#include "cli/qtd/values.h"
#include "file/file.h"
#include "qtd.h"

namespace {

constexpr const char* COMMAND = PACK_NAME;

enum : int {
  OPTION_TEXT = 256,
  OPTION_STORAGE,
  OPTION_NO_WARNINGS,
  OPTION_JSON,
};

// Whether OUT ("-": standard output) is a terminal, which a document never
// goes to without -f. A device is opened without waiting and without
// becoming the controlling terminal, only to ask.
bool names_terminal(const char* out) {
  if (is_standard(out)) return isatty(STDOUT_FILENO) == 1;
  struct stat info;
  if (stat(out, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  const int fd = open(out, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool terminal = isatty(fd) == 1;
  close(fd);
  return terminal;
}

// What the jobs' names lead to, found before the run: a hash of each
// input's and output's file_identity (0: none, standard input or output),
// compared again by the identities themselves where two hashes meet.
struct JobFiles {
  std::vector<uint64_t> input_keys;
  std::vector<uint64_t> output_keys;
  std::vector<char> output_is_input;  // input_is_output of each job
};

// The inputs of a run and the output each is written to.
struct RunNames {
  const InputList& inputs;
  const OutputOf& output_of;
  bool beside;  // derived outputs lie where the inputs' names are resolved (--base)

  // The identities of input i's file and output, as file_identity gives them.
  std::pair<std::string, std::string> identities(size_t i) const {
    const Input input = inputs.at(i);
    const std::string output = output_of(i, input);
    const int at = name_directory(input);
    return {input_identity(input), output.empty() ? "" : file_identity(output.c_str(), beside ? at : AT_FDCWD)};
  }
  // The file of a tree as the walk saw it; a name given, looked up.
  static std::string input_identity(const Input& input) {
    if (input.path == "-") return "";
    if (input.device == 0 && input.inode == 0) return file_identity(input.path.c_str(), name_directory(input));
    return std::to_string(input.device) + ":" + std::to_string(input.inode);
  }
};

uint64_t key_of(const std::string& identity) {
  return identity.empty() ? 0 : std::max<uint64_t>(1, std::hash<std::string>{}(identity));
}

// From this many jobs on, each further thread finding the files pays for
// its start.
constexpr size_t JOBS_A_FINDER = 64;

// Finds the files of every job on up to `threads` threads: a large batch
// would otherwise wait for its thousands of stat calls one after another.
JobFiles find_job_files(const RunNames& names, long threads) {
  const size_t count = names.inputs.size();
  JobFiles files;
  files.input_keys.resize(count);
  files.output_keys.resize(count);
  files.output_is_input.resize(count);
  std::atomic<size_t> next{0};
  const auto find = [&] {
    for (size_t i = next++; i < count; i = next++) {
      if (names.inputs.faulty(i)) continue;
      const Input input = names.inputs.at(i);
      const std::string output = names.output_of(i, input);
      const int at = name_directory(input);
      const int output_at = names.beside ? at : AT_FDCWD;
      const std::string input_identity = RunNames::input_identity(input);
      const std::string output_identity = output.empty() ? "" : file_identity(output.c_str(), output_at);
      files.input_keys[i] = key_of(input_identity);
      files.output_keys[i] = key_of(output_identity);
      // A file of a tree is known by its identity; a name given may also
      // meet its output as "-", /dev/stdout or standard output.
      const bool walked = input.device != 0 || input.inode != 0;
      files.output_is_input[i] =
          walked && !output.empty()
              ? !output_identity.empty() && output_identity == input_identity
              : input_is_output(input.path.c_str(), output.empty() ? nullptr : output.c_str(), at, output_at);
    }
  };
  const long wanted = std::min<long>(threads, static_cast<long>((count + JOBS_A_FINDER - 1) / JOBS_A_FINDER));
  std::vector<std::thread> finders;
  try {
    for (long k = 1; k < wanted; ++k) finders.emplace_back(find);
  } catch (const std::system_error&) {
    // Fewer threads: the main thread finds the rest.
  }
  find();
  for (std::thread& finder : finders) finder.join();
  return files;
}

// Each nonzero key of `keys` and the first job that has it, sorted by key.
std::vector<std::pair<uint64_t, size_t>> first_of_keys(const std::vector<uint64_t>& keys) {
  std::vector<std::pair<uint64_t, size_t>> firsts;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] != 0) firsts.emplace_back(keys[i], i);
  std::sort(firsts.begin(), firsts.end());
  return firsts;
}

using Firsts = std::vector<std::pair<uint64_t, size_t>>;

bool has_key(const Firsts& firsts, uint64_t key) {
  const auto at = std::lower_bound(firsts.begin(), firsts.end(), std::make_pair(key, size_t{0}));
  return at != firsts.end() && at->first == key;
}

// The first job among `firsts` whose file (`input` or output side) is
// `identity` (of key `key`), or -1.
ptrdiff_t first_with(const RunNames& names, const std::vector<std::pair<uint64_t, size_t>>& firsts, uint64_t key,
                     const std::string& identity, bool input) {
  for (auto at = std::lower_bound(firsts.begin(), firsts.end(), std::make_pair(key, size_t{0}));
       at != firsts.end() && at->first == key; ++at) {
    const auto both = names.identities(at->second);
    if ((input ? both.first : both.second) == identity) return static_cast<ptrdiff_t>(at->second);
  }
  return -1;
}

// An output that is an input, whatever either is called ("-", standard
// output by redirection, a link, another spelling): its own input, or that
// of another job, which would be read after it was replaced.
void refuse_outputs_on_inputs(const RunNames& names, const JobFiles& files, Refusals* refusals) {
  const auto inputs = first_of_keys(files.input_keys);
  for (size_t i = 0; i < files.output_keys.size(); ++i) {
    if (names.inputs.faulty(i)) continue;
    if (files.output_is_input[i]) {
      const Input input = names.inputs.at(i);
      (*refusals)[i].line = display(input.path.c_str()) + ": its output " +
                            display_output(names.output_of(i, input)) + " is the input itself";
      continue;
    }
    const uint64_t key = files.output_keys[i];
    if (key == 0 || !has_key(inputs, key)) continue;
    const std::string output_identity = names.identities(i).second;
    const ptrdiff_t other = first_with(names, inputs, key, output_identity, true);
    if (other < 0 || static_cast<size_t>(other) == i) continue;
    const Input input = names.inputs.at(i);
    (*refusals)[i].line = display(input.path.c_str()) + ": its output " + names.output_of(i, input) +
                          " is the input " + names.inputs.at(static_cast<size_t>(other)).path + " too";
  }
}

// Two spellings of one output: the later job is refused, as for one name.
void refuse_same_outputs(const RunNames& names, const JobFiles& files, Refusals* refusals) {
  const auto writers = first_of_keys(files.output_keys);
  for (size_t k = 1; k < writers.size(); ++k) {
    if (writers[k].first != writers[k - 1].first) continue;
    // Jobs whose outputs share a hash: each compared with the earlier ones.
    const size_t i = writers[k].second;
    if (refusals->count(i) != 0) continue;
    const std::string identity = names.identities(i).second;
    const ptrdiff_t first = first_with(names, writers, writers[k].first, identity, false);
    if (first < 0 || static_cast<size_t>(first) == i) continue;
    const Input input = names.inputs.at(i);
    const Input other = names.inputs.at(static_cast<size_t>(first));
    (*refusals)[i].line = display(input.path.c_str()) + ": its output " + names.output_of(i, input) +
                          " is the output " + names.output_of(static_cast<size_t>(first), other) + " of " +
                          other.path + " too";
  }
}

// The records file of --records, where it is one of the run's inputs or
// outputs, which it would replace at the end: a usage error.
bool refuse_records_on_files(const CommandLine& line, const RunNames& names, const JobFiles& files, int* status) {
  const char* records = nullptr;
  for (const GivenOption& given : line.options)
    if (given.row->id == OPTION_RECORDS) records = given.value.c_str();
  if (records == nullptr) return true;
  const std::string identity = file_identity(records);
  const uint64_t key = key_of(identity);
  for (size_t i = 0; i < files.input_keys.size() && key != 0; ++i) {
    if (files.input_keys[i] != key && files.output_keys[i] != key) continue;
    const auto both = names.identities(i);
    const bool input = both.first == identity;
    if (!input && both.second != identity) continue;
    const Input file = names.inputs.at(i);
    *status = usage_error(COMMAND, std::string("--records ") + records + " is the " + (input ? "input " : "output ") +
                                       (input ? file.path : names.output_of(i, file)) + " itself");
    return false;
  }
  return true;
}

// The storage option's help: the library's choices, its default marked.
const char* storage_help() {
  static const std::string help = [] {
    std::string text;
    const size_t count = qtd_storage_choice_count();
    for (size_t k = 0; k < count; ++k) {
      text += k == 0 ? "" : k + 1 == count ? " or " : ", ";
      text += qtd_storage_choice_name(k);
      if (qtd_storage_choice_value(k) == QTD_PACK_DEFAULT_STORAGE) text += " (the default)";
    }
    return text + "; auto: TEXT where LZW would not be smaller or not fit";
  }();
  return help.c_str();
}

// The options: the fixed rows, then a value option per settable field.
std::vector<OptionSpec> pack_options() {
  std::vector<OptionSpec> rows = {
      {'o', 'o', "output", OptionValue::FILE, "OUT", "write the document to OUT (one FILE only); - is standard output"},
      {'c', 'c', "stdout", OptionValue::NONE, nullptr, "write the document to standard output (one FILE only)"},
      {'f', 'f', "force", OptionValue::NONE, nullptr,
       "overwrite documents that exist; write a document to a terminal"},
      {'n', 'n', "no-clobber", OptionValue::NONE, nullptr, "skip the inputs whose documents exist, silently"},
      {'k', 'k', "keep", OptionValue::NONE, nullptr, "keep the inputs (they are always kept)"},
      {OPTION_TEXT, '\0', "text", OptionValue::NONE, nullptr,
       "store the text as it is (storage TEXT), not LZW-compressed"},
      {OPTION_STORAGE, '\0', "storage", OptionValue::TEXT, "MODE", storage_help()},
  };
  rows = joined({rows, name_options(RECURSIVE_FILES_OPTION),
                 {OUTPUT_DIR_OPTION, KEEP_EXTENSION_PACK_OPTION, REPLACE_EXTENSION_PACK_OPTION}});
  for (const OptionSpec& row : value_options(ValueOptions::PACK)) rows.push_back(row);
  OptionSpec jobs = {'j', 'j', "jobs", OptionValue::NUMBER, "N",
                     "convert up to N files at once; default: the CPUs available"};
  jobs.least = 1;
  jobs.most = MAX_JOBS;
  jobs.counts = "jobs";
  rows.push_back(jobs);
  rows.insert(rows.end(), {
      {'q', 'q', "quiet", OptionValue::NONE, nullptr, "print nothing but errors"},
      {'v', 'v', "verbose", OptionValue::NONE, nullptr, "print one line per file: sizes, storage, ratio"},
      {OPTION_NO_WARNINGS, '\0', "no-warnings", OptionValue::NONE, nullptr, "print no warnings"},
      {OPTION_JSON, '\0', "json", OptionValue::NONE, nullptr,
       "print a JSON record per input on standard output, a line each"},
      RECORDS_OPTION,
  });
  return rows;
}
const std::vector<OptionSpec> PACK_OPTIONS = pack_options();

// Reads the options into `settings`; false with *status set on a usage
// error.
bool parse_options(const CommandLine& line, PackSettings* settings, int* status) {
  bool to_standard_output = false;
  for (const GivenOption& given : line.options) {
    const char* value = given.value.c_str();
    switch (given.row->id) {
      case 'o': settings->output = value; break;
      case 'c': to_standard_output = true; break;
      case 'f': settings->force = true; break;
      case 'n': settings->no_clobber = true; break;
      case 'q':
        settings->quiet = true;
        settings->warnings = false;
        break;
      case 'v': settings->verbose = true; break;
      case 'j': settings->jobs = number_value(given.value); break;
      case OPTION_NO_WARNINGS: settings->warnings = false; break;
      case OPTION_JSON: settings->json = true; break;
      case OPTION_TEXT: settings->storage = QTD_STORAGE_TEXT; break;
      case OPTION_STORAGE: {
        // A choice of the library's: a storage mode by its name, or auto.
        const int storage = qtd_storage_choice_find(value);
        if (storage == -2) {
          *status = usage_error(COMMAND, "--storage: '" + given.value + "' is not " + storage_choices(" or "));
          return false;
        }
        settings->storage = storage;
        break;
      }
      case OPTION_VALUE:
        if (!take_chosen_value(COMMAND, given, &settings->values, status)) return false;
        break;
      default: break;
    }
  }
  if (settings->force && settings->no_clobber) {
    *status = usage_error(COMMAND, "-f and -n contradict each other");
    return false;
  }
  if (to_standard_output) {
    if (settings->output != nullptr && !is_standard(settings->output)) {
      *status = usage_error(COMMAND, "-c and -o OUT name two outputs");
      return false;
    }
    settings->output = "-";
  }
  // SOURCE_DATE_EPOCH, as the library takes it for DATE where none is
  // chosen: refused before any file is read.
  settings->source_date_epoch = std::getenv("SOURCE_DATE_EPOCH");
  const std::vector<qtd_value> values = value_list(settings->values);
  qtd_pack_request request = QTD_PACK_REQUEST_INIT;
  request.values = values.data();
  request.value_count = values.size();
  request.source_date_epoch = settings->source_date_epoch;
  qtd_pack_fault fault;
  if (qtd_pack_check(&request, &fault, 1) != 0 && fault.part == QTD_PACK_EPOCH) {
    *status = usage_error(COMMAND, std::string("SOURCE_DATE_EPOCH: '") + settings->source_date_epoch +
                                       "' is not a time in seconds since 1970 that DATE can hold");
    return false;
  }
  return true;
}

int pack(const CommandLine& line) {
  PackSettings settings;
  int status = EXIT_OK;
  if (!parse_options(line, &settings, &status)) return status;
  settings.place = output_place(line);
  if (settings.output != nullptr && settings.place.directory != nullptr)
    return usage_error(COMMAND, std::string(is_standard(settings.output) ? "-c" : "-o") +
                                    " and --output-dir name two places");
  InputList inputs;
  if (!take_inputs(PACK_COMMAND, line, TREE_REGULAR_FILES, &inputs, &status)) return status;
  // Standard input taken for want of a FILE goes to standard output.
  if (inputs.size() == 1 && inputs.standard(0) && line.operands.empty() && settings.output == nullptr)
    settings.output = "-";
  if (settings.output != nullptr && inputs.size() > 1)
    return usage_error(COMMAND, std::string(is_standard(settings.output) ? "-c" : "-o") + " takes one FILE only");
  if (settings.json && settings.output != nullptr && is_standard(settings.output))
    return usage_error(COMMAND, "--json and the document cannot both go to standard output");
  if (settings.output != nullptr && !settings.force && names_terminal(settings.output))
    return usage_error(COMMAND, display_output(is_standard(settings.output) ? "" : settings.output) +
                                    " is a terminal: no document is written there; -f forces it");
  // Standard input named without -o or -c goes to standard output.
  size_t standard_named = 0;
  for (size_t i = 0; i < inputs.size(); ++i) standard_named += inputs.standard(i) ? 1 : 0;
  if (settings.output == nullptr && standard_named != 0) {
    if (settings.json) return usage_error(COMMAND, "--json and the document cannot both go to standard output");
    if (!settings.force && names_terminal("-"))
      return usage_error(COMMAND, "standard output is a terminal: no document is written there; -f forces it");
  }
  if (standard_named > 1) return usage_error(COMMAND, "standard input (-) is given twice");
  // Each input's document: -o OUT, standard output (empty) for -c and for
  // standard input, else derived from its name; none for a fault.
  const OutputOf output_of = [&settings](size_t, const Input& input) -> std::string {
    if (input.faulty()) return "";
    if (settings.output != nullptr) return is_standard(settings.output) ? "" : settings.output;
    if (input.path == "-") return "";
    return document_name_for(input, settings.place);
  };
  // Refusals that do not depend on the order in which the jobs run.
  Refusals refusals;
  {
    const RunNames names{inputs, output_of, settings.output == nullptr && settings.place.directory == nullptr};
    const JobFiles files = find_job_files(names, worker_count(settings, inputs.size()));
    if (!refuse_records_on_files(line, names, files, &status)) return status;
    refuse_outputs_on_inputs(names, files, &refusals);
    refuse_collisions(inputs, output_of, settings.place, document_name_for, &refusals);
    refuse_same_outputs(names, files, &refusals);
  }
  if (settings.place.directory != nullptr) {
    settings.out_dir = open_output_dir(settings.place.directory);
    if (settings.out_dir < 0) {
      report(settings.place.directory, open_failure("cannot create", errno));
      return EXIT_IO;
    }
  }
  settings.one_input = inputs.size() == 1;
  RunRecords records;
  if (!records.start(PACK_COMMAND, line, settings.json, &status)) return status;
  if (records.on()) settings.records = &records;
  status = std::max(status, run_batch(settings, inputs, output_of, refusals));
  records.finish(&status);
  return status;
}

}  // namespace

const Command PACK_COMMAND = {
    "pack",
    "[OPTION]... FILE...",
    "convert each text into a document",
    "Converts each text FILE into the document FILE.qtd beside it, its whole\n"
    "name kept, with no stream file; - reads standard input and writes the\n"
    "document to standard output.\n",
    PACK_OPTIONS,
    VALUE_RULE_NOTE,
    pack,
};
