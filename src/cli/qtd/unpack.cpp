// qtd unpack: each document's text written back as a file of its own, with
// the document's permission bits and its DATE as the modification time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/qtd_commands.h"
#include "file/file.h"

namespace {

constexpr const char* COMMAND = "unpack";

enum : int { OPTION_NO_WARNINGS = 256 };

const OptionSpec UNPACK_OPTIONS[] = {
    {'c', 'c', "stdout", OptionValue::NONE, nullptr, "write the texts to standard output, in order"},
    {'f', 'f', "force", OptionValue::NONE, nullptr, "overwrite texts that exist"},
    {'n', 'n', "no-clobber", OptionValue::NONE, nullptr, "skip the documents whose texts exist, silently"},
    {'k', 'k', "keep", OptionValue::NONE, nullptr, "keep the documents (they are always kept)"},
    RECURSIVE_DOCUMENTS_OPTION,
    FOLLOW_LINKS_OPTION,
    FILES_FROM_OPTION,
    NULL_OPTION,
    SHARD_OPTION,
    BASE_OPTION,
    OUTPUT_DIR_OPTION,
    KEEP_EXTENSION_UNPACK_OPTION,
    {OPTION_NO_WARNINGS, '\0', "no-warnings", OptionValue::NONE, nullptr, "print no warnings"},
};

struct UnpackSettings {
  bool to_standard_output = false;
  bool force = false;
  bool no_clobber = false;
  bool warnings = true;
  OutputPlace place;
  int out_dir = -1;  // --output-dir, open
};

using Identity = std::pair<dev_t, ino_t>;
struct IdentityHash {
  size_t operator()(const Identity& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.first) * 0x9E3779B97F4A7C15ull ^ id.second);
  }
};
// Every regular input of the run by its device and inode, and its index.
using InputFiles = std::unordered_map<Identity, size_t, IdentityHash>;

// The DATE as the text's time, and a warning where the file system holds
// another time (one it cannot represent, clamped).
bool set_time(const UnpackSettings& settings, const std::string& output, int fd, const char* date) {
  time_t when = 0;
  if (!date_to_time(date, &when)) return true;
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  if (futimens(fd, times) != 0) return false;
  struct stat info;
  if (settings.warnings && fstat(fd, &info) == 0 && info.st_mtim.tv_sec != when) {
    char held[QTD_DATE_SIZE] = "?";
    if (qtd_date_from_time(static_cast<int64_t>(info.st_mtim.tv_sec), held) != QTD_OK) std::strcpy(held, "?");
    report(output, std::string("warning: the file system cannot hold the time of DATE ") + date +
                       "; the text's time is " + held);
  }
  return true;
}

// Writes the text of `loaded` as `leaf` in the directory `dir`, whole or
// not at all; returns the status.
int write_text_file(const UnpackSettings& settings, const LoadedDocument& loaded, int dir, const std::string& output) {
  OutputOptions options;
  options.no_clobber = !settings.force;
  options.mode = loaded.mode;
  options.group = loaded.group;
  OutputFile out;
  const auto refused = [&](int error) {
    if (error == EEXIST && settings.no_clobber) return EXIT_OK;
    if (error == EEXIST) {
      report(output, "exists already; -f overwrites it");
      return EXIT_MALFORMED;
    }
    report(output, std::string("cannot write: ") + std::strerror(error));
    return EXIT_IO;
  };
  if (!output_open_at(&out, dir, base_name(output).c_str(), options)) {
    if (errno == EEXIST) return refused(errno);
    report(output, errno == ENXIO ? "is not a regular file" : open_failure("cannot create", errno));
    return EXIT_IO;
  }
  errno = 0;
  bool written = write_text(loaded.document, out.stream) && std::fflush(out.stream) == 0;
  // The temporary file keeps its time when it is put in place.
  if (written) written = set_time(settings, output, fileno(out.stream), document_value(loaded.document, "DATE"));
  if (!written) {
    const int error = errno != 0 ? errno : EIO;
    output_abandon(&out);
    return refused(error);
  }
  if (!output_commit(&out)) return refused(errno);
  return EXIT_OK;
}

// Looks at what lies at the output name in `dir`, without following it:
// the status where nothing may be written there, -1 where the text goes on.
int check_output(const UnpackSettings& settings, const std::vector<Input>& documents, const InputFiles& inputs,
                 size_t index, int dir, const std::string& output) {
  struct stat info;
  if (fstatat(dir, base_name(output).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) {
    report(output, "is not a regular file");
    return EXIT_IO;
  }
  const auto input = S_ISREG(info.st_mode) ? inputs.find({info.st_dev, info.st_ino}) : inputs.end();
  if (input != inputs.end()) {
    // Another document of this run (or this one) lies there, whatever -f.
    report(documents[index].path, "its output " + output + " is the input " + documents[input->second].path + " too");
    return EXIT_MALFORMED;
  }
  if (settings.force) return -1;
  if (settings.no_clobber) return EXIT_OK;
  report(output, "exists already; -f overwrites it");
  return EXIT_MALFORMED;
}

int unpack(const CommandLine& line) {
  UnpackSettings settings;
  for (const GivenOption& given : line.options) {
    if (given.row->id == 'c') settings.to_standard_output = true;
    if (given.row->id == 'f') settings.force = true;
    if (given.row->id == 'n') settings.no_clobber = true;
    if (given.row->id == OPTION_NO_WARNINGS) settings.warnings = false;
  }
  if (settings.force && settings.no_clobber) return usage_error(COMMAND, "-f and -n contradict each other");
  settings.place = output_place(line);
  if (settings.to_standard_output && settings.place.directory != nullptr)
    return usage_error(COMMAND, "-c and --output-dir name two places");
  int status = EXIT_OK;
  std::vector<Input> documents;
  if (!take_inputs(UNPACK_COMMAND, line, TREE_DOCUMENTS, &documents, &status)) return status;
  // Standard input taken for want of a DOC goes to standard output.
  if (line.operands.empty() && documents.size() == 1 && documents[0].path == "-") settings.to_standard_output = true;

  // -c with standard output on a document by redirection.
  if (settings.to_standard_output && !refuse_output_on_inputs(COMMAND, documents, nullptr, &status)) return status;
  std::vector<std::string> outputs(documents.size());
  std::vector<std::string> refusals(documents.size());
  InputFiles inputs;
  if (!settings.to_standard_output) {
    for (size_t i = 0; i < documents.size(); ++i) {
      const std::string& name = documents[i].path;
      if (documents[i].faulty()) continue;
      if (name == "-") return usage_error(COMMAND, "standard input (-) needs -c");
      if (documents[i].device != 0) inputs.emplace(Identity{documents[i].device, documents[i].inode}, i);
      outputs[i] = text_name_for(documents[i], settings.place);
      if (outputs[i].empty())
        refusals[i] = name + ": not named NAME.qtd, so its text has no name of its own; -c writes it";
    }
    refuse_collisions(documents, outputs, settings.place, text_name_for, &refusals);
    if (settings.place.directory != nullptr) {
      settings.out_dir = open_output_dir(settings.place.directory);
      if (settings.out_dir < 0) {
        report(settings.place.directory, open_failure("cannot create", errno));
        return EXIT_IO;
      }
    }
  }

  PlaceCache places;
  for (size_t i = 0; i < documents.size(); ++i) {
    const Input& document = documents[i];
    if (document.faulty()) {
      report_input_fault(document, settings.warnings, &status);
      continue;
    }
    if (!refusals[i].empty()) {
      std::fprintf(stderr, "qtd: %s\n", displayable(refusals[i].c_str()).c_str());
      status = std::max(status, EXIT_MALFORMED);
      continue;
    }
    int dir = -1;
    if (!settings.to_standard_output) {
      dir = places.output_directory(document, settings.out_dir);
      if (dir < 0) {
        report(outputs[i], open_failure("cannot create", errno));
        status = std::max(status, EXIT_IO);
        continue;
      }
      const int refused = check_output(settings, documents, inputs, i, dir, outputs[i]);
      if (refused >= 0) {
        status = std::max(status, refused);
        continue;
      }
    }
    LoadedDocument loaded;
    if (!load_or_report(document, &places, &loaded, &status)) continue;
    errno = 0;
    const bool written = settings.to_standard_output ? write_text(loaded.document, stdout) : true;
    if (!settings.to_standard_output) status = std::max(status, write_text_file(settings, loaded, dir, outputs[i]));
    unload_document(&loaded);
    if (!written) {
      report("standard output", std::string("cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
      note_standard_output_reported();
      return EXIT_IO;
    }
  }
  if (settings.out_dir >= 0) close(settings.out_dir);
  return status;
}

}  // namespace

const Command UNPACK_COMMAND = {
    "unpack",
    "[OPTION]... DOC...",
    "write each document's text back as a file",
    "Writes the text of each document DOC.qtd to the file DOC beside it, or\n"
    "DOC.txt where DOC has no extension (notes.txt.qtd and notes.qtd both give\n"
    "notes.txt), with the document's permission bits and its DATE as the\n"
    "modification time; - reads standard input. Nothing of a malformed document\n"
    "is written.\n",
    UNPACK_OPTIONS,
    "",
    unpack,
};
