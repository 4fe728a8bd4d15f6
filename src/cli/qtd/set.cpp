// qtd set: new values for existing documents, without repacking: each new
// file is the old one with only the values given changed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/qtd_commands.h"
#include "file/file.h"

namespace {

constexpr const char* COMMAND = "set";

const OptionSpec SET_OPTIONS[] = {
    {OPTION_VALUE, '\0', "docname", OptionValue::TEXT, "NAME", "the new DOCNAME"},
    {OPTION_VALUE, '\0', "author", OptionValue::TEXT, "NAME", "the new AUTHOR"},
    {OPTION_VALUE, '\0', "publisher", OptionValue::TEXT, "NAME", "the new PUBLISHER"},
    {OPTION_VALUE, '\0', "date", OptionValue::TEXT, "YYYYMMDDhhmm", "the new DATE"},
    RECURSIVE_DOCUMENTS_OPTION,
    FOLLOW_LINKS_OPTION,
    FILES_FROM_OPTION,
    NULL_OPTION,
};

// Writes the changed document over `name`, whole, through a new file put in
// its place; returns the status.
int replace_document(const char* name, const std::vector<uint8_t>& bytes) {
  OutputFile out;
  if (!output_open(&out, name, OUTPUT_USER_NAMED)) {
    report(name, std::string("cannot write: ") + std::strerror(errno));
    return EXIT_IO;
  }
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out.stream) != bytes.size()) {
    const int error = errno != 0 ? errno : EIO;
    output_abandon(&out);
    report(name, std::string("cannot write: ") + std::strerror(error));
    return EXIT_IO;
  }
  if (!output_commit(&out)) {
    report(name, std::string("cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
    return EXIT_IO;
  }
  return EXIT_OK;
}

int set(const CommandLine& line) {
  ChosenValues values;
  int status = EXIT_OK;
  for (const GivenOption& given : line.options) {
    const int id = given.row->id;
    if (id == OPTION_VALUE && !take_chosen_value(COMMAND, given, &values, &status))
      return status;
  }
  if (values.by_field.empty())
    return usage_error(COMMAND, "no value given: --docname, --author, --publisher or --date");
  std::vector<Input> documents;
  if (!take_inputs(SET_COMMAND, line, TREE_DOCUMENTS, &documents, &status)) return status;
  for (const Input& document : documents)
    if (document.path == "-") return usage_error(COMMAND, "standard input (-) cannot be changed in place");

  const std::vector<qtd_value> chosen = value_list(values);
  for (const Input& document : documents) {
    if (document.faulty()) {
      report_input_fault(document, true, &status);
      continue;
    }
    const char* name = document.path.c_str();
    // Only a regular file (or a link to one) is replaced: a FIFO or a device
    // would be read and then written to, and keep nothing.
    struct stat info;
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
      report(name, "not a regular file, so it cannot be changed in place");
      status = std::max(status, EXIT_MALFORMED);
      continue;
    }
    // The whole document is checked, its text included, before a byte of
    // it changes.
    LoadedDocument loaded;
    if (!load_or_report(name, &loaded, &status)) continue;
    const bool demo = qtd_document_get_info(loaded.document)->demo != 0;
    qtd_document_free(loaded.document);
    loaded.document = nullptr;
    const qtd_status changed =
        demo ? QTD_ERROR_INVALID_ARGUMENT : qtd_document_set_metadata(loaded.bytes.data(), loaded.bytes.size(),
                                                                     chosen.data(), chosen.size());
    if (changed == QTD_OK) {
      status = std::max(status, replace_document(name, loaded.bytes));
    } else {
      report(name, demo ? "the demonstration document holds no values" : qtd_status_text(changed));
      status = std::max(status, EXIT_MALFORMED);
    }
    unload_document(&loaded);
  }
  return status;
}

}  // namespace

const Command SET_COMMAND = {
    "set",
    "OPTION... DOC...",
    "change the values of documents",
    "Changes DOCNAME, AUTHOR, PUBLISHER or DATE of each document DOC without\n"
    "repacking it: the new file is the old one with only those values changed,\n"
    "written whole and put in its place. A malformed document is left as it is.\n",
    SET_OPTIONS,
    "Each value must fit in 20 bytes and hold no control character.\n",
    set,
};
