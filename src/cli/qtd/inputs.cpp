// The files a command works on, gathered from the operands, a list and the
// trees under directories, and the names of their outputs.
#include "cli/qtd/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>
#include <utility>

#include "cli/qtd/qtd_commands.h"
#include "file/file.h"
#include "qtd.h"

namespace {

constexpr char DOCUMENT_SUFFIX[] = ".qtd";
constexpr size_t DOCUMENT_SUFFIX_SIZE = sizeof DOCUMENT_SUFFIX - 1;

// Where the file name of a path starts (after its last slash), and where
// its last extension starts, or npos; a leading dot (a hidden file) starts
// no extension.
size_t name_start(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

size_t extension_start(const std::string& path) {
  const size_t start = name_start(path);
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && dot > start ? dot : std::string::npos;
}

// True for a name that ends in .qtd, in any case.
bool has_document_suffix(const std::string& name) {
  return name.size() >= DOCUMENT_SUFFIX_SIZE &&
         strcasecmp(name.c_str() + name.size() - DOCUMENT_SUFFIX_SIZE, DOCUMENT_SUFFIX) == 0;
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

struct Gatherer {
  const InputSources& sources;
  TreeFiles files;
  std::vector<Input>* inputs;
  int status = EXIT_OK;
  std::set<std::pair<dev_t, ino_t>> walked;  // directories entered, so that none is walked twice

  void fault(const std::string& name, const std::string& message, int fault_status) {
    report(name, message);
    status = std::max(status, fault_status);
  }

  void take_entry(int directory_fd, const std::string& path, const std::string& below, const char* name) {
    struct stat info;
    if (fstatat(directory_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      return fault(path, std::string("cannot read: ") + std::strerror(errno), EXIT_IO);
    if (S_ISDIR(info.st_mode)) return walk(path, below, info);
    // A link counts for what it leads to, but only a file: links to
    // directories are not followed, so no loop of links is ever entered.
    if (S_ISLNK(info.st_mode) && fstatat(directory_fd, name, &info, 0) != 0) return;
    if (!S_ISREG(info.st_mode)) return;
    // pack leaves the documents of a tree, its own outputs among them, so
    // that a run again over the tree (with -n, after an interruption) packs
    // no document into another.
    if ((files == TREE_DOCUMENTS) != has_document_suffix(name)) return;
    inputs->push_back({path, below});
  }

  void walk(const std::string& path, const std::string& below, const struct stat& info) {
    if (!walked.insert({info.st_dev, info.st_ino}).second) return;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return fault(path, std::string("cannot read: ") + std::strerror(errno), EXIT_IO);
    std::vector<std::string> names;
    errno = 0;
    for (const dirent* entry; (entry = readdir(directory)) != nullptr; errno = 0)
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    if (errno != 0) fault(path, std::string("cannot read: ") + std::strerror(errno), EXIT_IO);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      take_entry(dirfd(directory), join(path, name), below.empty() ? name : below + "/" + name, name.c_str());
    closedir(directory);
  }

  void take_name(const std::string& name, bool typed) {
    struct stat info;
    if (name == "-" || stat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      inputs->push_back({name, "", typed});  // the command reports one that cannot be opened
      return;
    }
    if (!sources.recursive) return fault(name, "is a directory; -r takes the files under it", EXIT_IO);
    walk(name, "", info);
  }

  // The names of the list, one a line (or NUL-terminated with -0); empty
  // names are skipped, and "-" there is a file of that name. A name longer
  // than any path is reported and skipped, so that a list without
  // separators cannot fill the memory.
  void take_list(const char* list) {
    const bool standard = std::strcmp(list, "-") == 0;
    FILE* file = standard ? stdin : std::fopen(list, "rb");
    const std::string shown = standard ? "standard input" : list;
    if (file == nullptr) return fault(shown, std::string("cannot read: ") + std::strerror(errno), EXIT_IO);
    const int separator = sources.null_separated ? '\0' : '\n';
    std::string name;
    bool too_long = false;
    const auto take = [&] {
      if (too_long) fault(shown, "a name longer than " + std::to_string(PATH_MAX) + " bytes, skipped", EXIT_IO);
      else if (!name.empty()) take_name(name == "-" ? "./-" : name, false);
      name.clear();
      too_long = false;
    };
    for (int c; (c = std::getc(file)) != EOF;) {
      if (c == separator) take();
      else if (name.size() < PATH_MAX) name += static_cast<char>(c);
      else too_long = true;
    }
    if (std::ferror(file) != 0) fault(shown, std::string("cannot read: ") + std::strerror(errno), EXIT_IO);
    else take();
    if (!standard) std::fclose(file);
  }
};

// The output's path before its name is changed: beside the input, or under
// the output directory, below it as the input lies below its tree.
std::string placed(const Input& input, const OutputPlace& place) {
  if (place.directory == nullptr) return input.path;
  return join(place.directory, input.below.empty() ? input.path.substr(name_start(input.path)) : input.below);
}

}  // namespace

InputSources input_sources(const CommandLine& line) {
  InputSources sources;
  for (const GivenOption& given : line.options) {
    if (given.row->id == 'r') sources.recursive = true;
    if (given.row->id == '0') sources.null_separated = true;
    if (given.row->id == OPTION_FILES_FROM) sources.files_from = given.value.c_str();
  }
  return sources;
}

OutputPlace output_place(const CommandLine& line) {
  OutputPlace place;
  for (const GivenOption& given : line.options) {
    if (given.row->id == OPTION_OUTPUT_DIR) place.directory = given.value.c_str();
    if (given.row->id == OPTION_KEEP_EXTENSION) place.keep_extension = true;
  }
  return place;
}

bool take_inputs(const Command& command, const CommandLine& line, TreeFiles files, std::vector<Input>* inputs,
                 int* status) {
  const InputSources sources = input_sources(line);
  if (sources.null_separated && sources.files_from == nullptr) {
    *status = usage_error(command.name, "-0 needs --files-from");
    return false;
  }
  std::vector<std::string> names = line.operands;
  if (sources.files_from != nullptr && std::strcmp(sources.files_from, "-") == 0 &&
      std::find(names.begin(), names.end(), "-") != names.end()) {
    *status = usage_error(command.name, "standard input cannot be both the list of names and an input");
    return false;
  }
  // No names and no list: standard input, unless it is a terminal.
  if (sources.files_from == nullptr && names.empty()) {
    if (isatty(STDIN_FILENO) != 0) {
      *status = usage_error(command.name, "no file given");
      return false;
    }
    names.push_back("-");
  }
  Gatherer gatherer{sources, files, inputs, EXIT_OK, {}};
  for (const std::string& name : names) gatherer.take_name(name, true);
  if (sources.files_from != nullptr) gatherer.take_list(sources.files_from);
  *status = std::max(*status, gatherer.status);
  return true;
}

bool refuse_output_on_inputs(const char* command, const std::vector<Input>& files, const char* output, int* status) {
  for (const Input& file : files) {
    if (!input_is_output(file.path.c_str(), output)) continue;
    *status = usage_error(command, std::string(output != nullptr ? output : "standard output") +
                                       ": the output is the document " + file.path + " itself");
    return false;
  }
  return true;
}

std::string document_name_for(const Input& input, const OutputPlace& place) {
  const std::string path = placed(input, place);
  if (place.keep_extension) return path + DOCUMENT_SUFFIX;
  return path.substr(0, extension_start(path)) + DOCUMENT_SUFFIX;
}

std::string text_name_for(const Input& input, const OutputPlace& place) {
  const std::string path = placed(input, place);
  if (!has_document_suffix(path) || path.size() - name_start(path) == DOCUMENT_SUFFIX_SIZE) return "";
  const std::string text = path.substr(0, path.size() - DOCUMENT_SUFFIX_SIZE);
  if (place.keep_extension || extension_start(text) != std::string::npos) return text;
  return text + ".txt";
}

bool make_parent_directories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void refuse_collisions(const std::vector<Input>& inputs, const std::vector<std::string>& outputs,
                       const OutputPlace& place, NameFor name_for, std::vector<std::string>* refusals) {
  std::unordered_map<std::string, size_t> writer;  // each output and the first input that writes it
  OutputPlace kept = place;
  kept.keep_extension = true;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (outputs[i].empty()) continue;
    const auto [entry, first] = writer.emplace(outputs[i], i);
    if (first || !(*refusals)[i].empty()) continue;
    const Input& other = inputs[entry->second];
    const bool apart = !place.keep_extension && name_for(inputs[i], kept) != name_for(other, kept);
    (*refusals)[i] = inputs[i].path + ": its output " + outputs[i] + " is the output of " + other.path + " too; " +
                     (apart ? "--keep-extension keeps them apart" : "one of them needs a run of its own");
  }
}

bool date_to_time(const char* date, time_t* when) {
  int64_t seconds = 0;
  if (qtd_time_from_date(date, &seconds) != QTD_OK) return false;
  *when = static_cast<time_t>(seconds);
  return true;
}

