// qtd set: new values for existing documents, without repacking: only the
// bytes of the values given change, written in place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/documents.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/values.h"
#include "file/file.h"

namespace {

constexpr const char* COMMAND = "set";
constexpr const char* NOT_REGULAR = "not a regular file, so it cannot be changed in place";
constexpr const char* LINK_REFUSED = "a symbolic link, so it cannot be changed in place";

// The options: a value option per settable field, then the names' rows.
std::vector<OptionSpec> set_options() {
  const std::span<const OptionSpec> values = value_options(ValueOptions::SET);
  return joined({{values.begin(), values.end()}, name_options(RECURSIVE_DOCUMENTS_OPTION)});
}
const std::vector<OptionSpec> SET_OPTIONS = set_options();

// Opens the document `input` for its change: once, for reading and
// writing, without waiting for a FIFO's writer, and through a link only
// where the user typed the name (or --follow-links took it); a file of a
// tree is reached from its root, following no link on the way. -1 after
// the fault is reported, with *status raised.
int open_document(const Input& input, PlaceCache* places, int* status) {
  const char* name = input.path.c_str();
  const auto refuse = [&](const std::string& why) {
    report(name, why);
    *status = std::max(*status, EXIT_IO);
    return -1;
  };
  struct stat info;
  if (input.root != nullptr) {
    const int fd = places->open_input(input, O_RDWR | O_NOCTTY);
    if (fd < 0) return refuse(errno == ELOOP ? LINK_REFUSED : open_failure("cannot write", errno));
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      return refuse(NOT_REGULAR);
    }
    return fd;
  }
  // A first look, so that a device is not even opened; what is opened is
  // looked at again below.
  const int at = name_directory(input);
  if (fstatat(at, name, &info, input.typed ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return refuse(LINK_REFUSED);
    if (!S_ISREG(info.st_mode)) return refuse(NOT_REGULAR);
  }
  const int fd = openat(at, name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (input.typed ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP && !input.typed) return refuse(LINK_REFUSED);
    if (error == ENXIO || error == EISDIR) return refuse(NOT_REGULAR);
    // A file that can be read but not written says so, as a failed write.
    const bool readable = (error == EACCES || error == EPERM) &&
                          faccessat(at, name, R_OK, AT_EACCESS | (input.typed ? 0 : AT_SYMLINK_NOFOLLOW)) == 0;
    const bool writing = readable || error == EROFS || error == ETXTBSY;
    return refuse(std::string(writing ? "cannot write: " : "cannot read: ") + std::strerror(error));
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return refuse(NOT_REGULAR);
  }
  return fd;
}

// Changes the values of the document open on `fd`, locked against other
// runs and the readers from the read to the write: the whole document is
// checked first, then the span from the first byte that changes to the
// last is written in place, in one write, so that a run killed leaves the
// old values or the new. The file keeps its inode, owner, group, links and
// bits. Returns the status.
int change_document(const char* name, int fd, const std::vector<qtd_value>& chosen) {
  if (!lock_file(fd, LOCK_EX)) {
    report(name, std::string("cannot write: ") + std::strerror(errno));
    return EXIT_IO;
  }
  int status = EXIT_OK;
  LoadedDocument loaded;
  if (!loaded_or_reported(name, load_document_from(fd, &loaded), loaded, &status)) return status;
  const bool demo = qtd_document_get_info(loaded.document)->demo != 0;
  qtd_document_free(loaded.document);
  loaded.document = nullptr;
  const std::vector<uint8_t> before = loaded.bytes;
  const qtd_status changed = demo ? QTD_ERROR_INVALID_ARGUMENT
                                  : qtd_document_set_metadata(loaded.bytes.data(), loaded.bytes.size(),
                                                              chosen.data(), chosen.size());
  if (changed != QTD_OK) {
    report(name, demo ? "the demonstration document holds no values" : qtd_status_text(changed));
    return EXIT_MALFORMED;
  }
  size_t first = 0;
  while (first < before.size() && before[first] == loaded.bytes[first]) ++first;
  if (first == before.size()) return EXIT_OK;  // it holds these values already
  size_t end = before.size();
  while (before[end - 1] == loaded.bytes[end - 1]) --end;
  if (!write_all_at(fd, first, loaded.bytes.data() + first, end - first)) {
    report(name, std::string("cannot write: ") + std::strerror(errno));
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
    return usage_error(COMMAND, "no value given: " + value_option_names(" or "));
  InputList documents;
  if (!take_inputs(SET_COMMAND, line, TREE_DOCUMENTS, &documents, &status)) return status;
  for (size_t i = 0; i < documents.size(); ++i)
    if (documents.standard(i)) return usage_error(COMMAND, "standard input (-) cannot be changed in place");

  const std::vector<qtd_value> chosen = value_list(values);
  PlaceCache places;
  for (size_t i = 0; i < documents.size(); ++i) {
    const Input document = documents.at(i);
    if (document.faulty()) {
      report_input_fault(document, true, &status);
      continue;
    }
    const int fd = open_document(document, &places, &status);
    if (fd < 0) continue;
    status = std::max(status, change_document(document.path.c_str(), fd, chosen));
    // Closing drops the lock; a write the file system reports only now failed too.
    if (close(fd) != 0 && errno != EINTR) {
      report(document.path, std::string("cannot write: ") + std::strerror(errno));
      status = std::max(status, EXIT_IO);
    }
  }
  return status;
}

const std::string SET_ABOUT = "Changes " + settable_field_names(" or ") +
                               " of each document DOC without\n"
                               "repacking it: only the bytes of those values change, written in place in\n"
                               "one write under an exclusive lock. A malformed document is left as it is.\n";

}  // namespace

const Command SET_COMMAND = {
    "set",
    "OPTION... DOC...",
    "change the values of documents",
    SET_ABOUT.c_str(),
    SET_OPTIONS,
    VALUE_RULE_NOTE,
    set,
};
