// qtd unpack: each document's text written back as a file of its own, with
// the document's permission bits and its DATE as the modification time.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/qtd_commands.h"
#include "file/file.h"

namespace {

constexpr const char* COMMAND = "unpack";

// unpack() tells the options apart by the id in the first column; k is accepted but changes
// nothing there.
const OptionSpec UNPACK_OPTIONS[] = {
    {'c', 'c', "stdout", OptionValue::NONE, nullptr, "write the texts to standard output, in order"},
    {'f', 'f', "force", OptionValue::NONE, nullptr, "overwrite texts that exist"},
    {'n', 'n', "no-clobber", OptionValue::NONE, nullptr, "skip the documents whose texts exist, silently"},
    {'k', 'k', "keep", OptionValue::NONE, nullptr, "keep the documents (they are always kept)"},
    RECURSIVE_DOCUMENTS_OPTION,
    FILES_FROM_OPTION,
    NULL_OPTION,
    OUTPUT_DIR_OPTION,
    KEEP_EXTENSION_UNPACK_OPTION,
};

// Filled in by unpack() before the first document is loaded and constant from then on. force and
// no_clobber are never both set; with neither, a text that exists is reported as an error.
struct UnpackSettings {
  bool to_standard_output = false;
  bool force = false;
  bool no_clobber = false;
  OutputPlace place;
};

// Writes the text of `loaded` to the file `output`, whole or not at all;
// returns the status.
int write_text_file(const UnpackSettings& settings, const LoadedDocument& loaded, const std::string& output) {
  // Only names under an output directory may need new directories; otherwise the text goes beside
  // its document.
  if (settings.place.directory != nullptr && !make_parent_directories(output)) {
    report(output, std::string("cannot create: ") + std::strerror(errno));
    return EXIT_IO;
  }
  OutputOptions options;
  // Set without -n too: an existing file is refused unless -f was given, and refused() decides
  // whether that is silent or an error.
  options.no_clobber = !settings.force;
  options.mode = loaded.mode;
  OutputFile out;
  // Maps an errno to a status for the open, the write and the commit alike, so that EEXIST means
  // the same at each step: success under -n, otherwise a message and EXIT_MALFORMED.
  const auto refused = [&](int error) {
    if (error == EEXIST && settings.no_clobber) return EXIT_OK;
    if (error == EEXIST) {
      report(output, "exists already; -f overwrites it");
      return EXIT_MALFORMED;
    }
    report(output, std::string("cannot write: ") + std::strerror(error));
    return EXIT_IO;
  };
  if (!output_open(&out, output.c_str(), options)) {
    if (errno == EEXIST) return refused(errno);
    report(output, std::string("cannot create: ") + std::strerror(errno));
    return EXIT_IO;
  }
  // Clears what an earlier call left, so that a failure which sets no errno is reported as EIO and
  // not as something unrelated.
  errno = 0;
  // The flush has to come before futimens: bytes still in the buffer would be written later and
  // move the modification time to now.
  bool written = write_text(loaded.document, out.stream) && std::fflush(out.stream) == 0;
  // The DATE, where it names a real minute, as the text's time; the
  // temporary file keeps it when it is put in place.
  time_t when = 0;
  // A text written directly keeps its own time. A missing or impossible DATE is no error, but a
  // futimens that fails counts as a failed write and the output is abandoned.
  if (written && out.method != OUTPUT_DIRECT && date_to_time(document_value(loaded.document, "DATE"), &when)) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    written = futimens(fileno(out.stream), times) == 0;
  }
  if (!written) {
    // Saved first, because output_abandon may change errno.
    const int error = errno != 0 ? errno : EIO;
    output_abandon(&out);
    return refused(error);
  }
  if (!output_commit(&out)) return refused(errno);
  return EXIT_OK;
}

// Settles the options, the inputs and the output names before it writes anything, so a usage error
// leaves no text behind. After that a document that fails only raises the status, and the loop
// goes on to the next.
int unpack(const CommandLine& line) {
  UnpackSettings settings;
  for (const GivenOption& given : line.options) {
    if (given.row->id == 'c') settings.to_standard_output = true;
    if (given.row->id == 'f') settings.force = true;
    if (given.row->id == 'n') settings.no_clobber = true;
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
  // Both run parallel to documents. An empty refusal lets the document through; with standard
  // output as the target both stay empty strings.
  std::vector<std::string> outputs(documents.size());
  std::vector<std::string> refusals(documents.size());
  if (!settings.to_standard_output) {
    for (size_t i = 0; i < documents.size(); ++i) {
      const std::string& name = documents[i].path;
      if (name == "-") return usage_error(COMMAND, "standard input (-) needs -c");
      outputs[i] = text_name_for(documents[i], settings.place);
      if (outputs[i].empty())
        refusals[i] = name + ": not named NAME.qtd, so its text has no name of its own; -c writes it";
      else if (input_is_output(name.c_str(), outputs[i].c_str()))
        refusals[i] = name + ": its output " + outputs[i] + " is the document itself";
    }
    // Needs the names of all the documents, so it runs after the loop that fills outputs.
    refuse_collisions(documents, outputs, settings.place, text_name_for, &refusals);
  }

  for (size_t i = 0; i < documents.size(); ++i) {
    const char* name = documents[i].path.c_str();
    if (!refusals[i].empty()) {
      std::fprintf(stderr, "qtd: %s\n", displayable(refusals[i].c_str()).c_str());
      status = std::max(status, EXIT_MALFORMED);
      continue;
    }
    struct stat existing;
    // lstat also finds a dangling link, which stat would miss. The skip comes before loading, so a
    // malformed document whose text exists goes unreported; a file that appears later is left to
    // write_text_file().
    if (settings.no_clobber && !settings.to_standard_output && lstat(outputs[i].c_str(), &existing) == 0) continue;
    LoadedDocument loaded;
    if (!load_or_report(name, &loaded, &status)) continue;
    errno = 0;
    // Stands for standard output only: a failure to write a file is in the status from
    // write_text_file(), and written stays true.
    const bool written = settings.to_standard_output ? write_text(loaded.document, stdout) : true;
    if (!settings.to_standard_output) status = std::max(status, write_text_file(settings, loaded, outputs[i]));
    unload_document(&loaded);
    // Ends the run, unlike a failed file, since the remaining texts would go to the same broken
    // stream. The document is already unloaded by then.
    if (!written) {
      report("standard output", std::string("cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
      note_standard_output_reported();
      return EXIT_IO;
    }
  }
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
