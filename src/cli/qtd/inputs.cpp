// The files a command works on, gathered from the operands, a list and the
// trees under directories, and the names of their outputs.
#include "cli/qtd/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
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

// Whether a name given keeps its own path under the output directory: a
// relative one without "..".
bool mirrored_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (path.compare(at, slash - at, "..") == 0 && slash - at == 2) return false;
    at = slash + 1;
  }
  return true;
}

// The name a tree keeps under the output directory: the last component of
// the directory given ("t/" and "a/t" give "t"); "." and ".." have none of
// their own and give the directory's own name.
std::string tree_name(const std::string& given) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name == "." || name == ".." || name.empty() || name == "/") {
    char* real = realpath(given.c_str(), nullptr);
    const std::string resolved = real != nullptr ? real : "";
    std::free(real);
    name = resolved.size() > 1 ? resolved.substr(resolved.rfind('/') + 1) : "root";
  }
  return name;
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// "cannot read: REASON", or "is a symbolic link" for ELOOP.
std::string read_failure(int error) { return open_failure("cannot read", error); }

}  // namespace

TreeRoot::~TreeRoot() {
  if (fd >= 0) close(fd);
}

std::string open_failure(const char* prefix, int error) {
  if (error == ELOOP) return "is a symbolic link";
  if (error == ENXIO) return "is not a regular file";
  return std::string(prefix) + ": " + std::strerror(error);
}

int open_directory_at(int dir, const char* name, bool readable) {
  const int fd = openat(dir, name, (readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // O_PATH with O_NOFOLLOW says ENOTDIR for a link: say what lies there.
  const int error = errno;
  struct stat info;
  errno = fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode) ? ELOOP : error;
  return -1;
}

std::string base_name(const std::string& path) { return path.substr(name_start(path)); }

// A directory being walked: its descriptor, its names in byte order and
// the next one to take.
struct InputWalker::Frame {
  int fd = -1;
  std::string path;
  std::string below;
  std::shared_ptr<const TreeRoot> root;
  std::vector<DirectoryName> names;
  size_t next = 0;
  dev_t device = 0;
  // The directory's file system gives each entry's inode as stat does, so
  // that a regular file is known from its entry alone.
  bool entry_inodes = false;
  ~Frame() {
    if (fd >= 0) close(fd);
  }
};

InputWalker::InputWalker() = default;

InputWalker::~InputWalker() {
  if (list_ != nullptr && list_ != stdin) std::fclose(list_);
}

namespace {

Input fault_input(const std::string& name, const std::string& message, int status) {
  Input input;
  input.path = name;
  input.fault = message;
  input.fault_status = status;
  return input;
}

// Whether the file system of the directory open as `fd` gives each entry
// the inode number that stat gives its file (as ext4, XFS, Btrfs and tmpfs
// do; an overlay may not), so that the walk need not examine a regular
// file to know it.
bool entry_inodes_kept(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Reads the names of the directory open as `fd` (a descriptor the caller
// keeps) in byte order; false with errno set.
bool read_names(int fd, std::vector<DirectoryName>* names) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* directory = own >= 0 ? fdopendir(own) : nullptr;
  if (directory == nullptr) {
    if (own >= 0) close(own);
    return false;
  }
  errno = 0;
  for (const dirent* entry; (entry = readdir(directory)) != nullptr; errno = 0)
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names->push_back({entry->d_name, entry->d_type, entry->d_ino});
  const int error = errno;
  closedir(directory);
  std::sort(names->begin(), names->end(),
            [](const DirectoryName& a, const DirectoryName& b) { return a.name < b.name; });
  errno = error;
  return error == 0;
}

}  // namespace

bool InputWalker::start(const Command& command, const CommandLine& line, TreeFiles files, int* status) {
  sources_ = input_sources(line);
  files_ = files;
  if (sources_.null_separated && sources_.files_from == nullptr) {
    *status = usage_error(command.name, "-0 needs --files-from");
    return false;
  }
  operands_ = line.operands;
  if (sources_.files_from != nullptr && std::strcmp(sources_.files_from, "-") == 0 &&
      std::find(operands_.begin(), operands_.end(), "-") != operands_.end()) {
    *status = usage_error(command.name, "standard input cannot be both the list of names and an input");
    return false;
  }
  // No names and no list: standard input, unless it is a terminal.
  if (sources_.files_from == nullptr && operands_.empty()) {
    if (isatty(STDIN_FILENO) != 0) {
      *status = usage_error(command.name, "no file given");
      return false;
    }
    operands_.push_back("-");
  }
  list_done_ = sources_.files_from == nullptr;
  return open_base(status) && start_shard(command, status);
}

// Takes an entry of a tree; true where it gives an input (or a fault).
bool InputWalker::take_entry(Frame* frame, const DirectoryName& entry, Input* input) {
  const std::string& name = entry.name;
  if (is_temporary_name(name.c_str())) return false;
  // A regular file by its entry: the wrong kind left out unexamined.
  const bool regular_entry = entry.type == DT_REG;
  if (regular_entry && (files_ == TREE_DOCUMENTS) != has_document_suffix(name)) return false;
  const std::string path = join(frame->path, name);
  const std::string below = frame->below.empty() ? name : frame->below + "/" + name;
  if (regular_entry && frame->entry_inodes) {
    input->path = path;
    input->below = below;
    input->root = frame->root;
    input->device = frame->device;
    input->inode = entry.inode;
    return true;
  }
  struct stat info;
  if (fstatat(frame->fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    *input = fault_input(path, read_failure(errno), EXIT_IO);
    return true;
  }
  if (S_ISDIR(info.st_mode))
    return enter_directory(open_directory_at(frame->fd, name.c_str(), true), path, below, frame->root, input);
  // pack leaves the documents of a tree, its own outputs among them, so
  // that a run again over the tree (with -n, after an interruption) packs
  // no document into another.
  if ((files_ == TREE_DOCUMENTS) != has_document_suffix(name)) return false;
  bool followed = false;
  if (S_ISLNK(info.st_mode)) {
    if (!sources_.follow_links) {
      *input = fault_input(path, "is a symbolic link, left out; --follow-links takes it", EXIT_OK);
      return true;
    }
    if (fstatat(frame->fd, name.c_str(), &info, 0) != 0) {
      *input = fault_input(path, std::string("cannot follow the link: ") + std::strerror(errno), EXIT_IO);
      return true;
    }
    // Links to directories are never followed, so no loop is ever entered.
    if (S_ISDIR(info.st_mode)) {
      *input = fault_input(path, "is a symbolic link to a directory, left out", EXIT_OK);
      return true;
    }
    followed = true;
  }
  if (!S_ISREG(info.st_mode)) return false;
  input->path = path;
  input->below = below;
  input->root = frame->root;
  input->followed = followed;
  input->device = info.st_dev;
  input->inode = info.st_ino;
  return true;
}

// Takes a name given or listed; true where it gives an input (or a fault).
bool InputWalker::take_name(const std::string& name, Input* input) {
  struct stat info;
  const int at = base_ != nullptr ? base_->fd : AT_FDCWD;
  if (name == "-" || fstatat(at, name.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
    // The command reports one that cannot be opened.
    *input = Input();
    input->path = name;
    if (name != "-") input->base = base_;
    if (name != "-" && fstatat(at, name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode)) {
      input->device = info.st_dev;
      input->inode = info.st_ino;
    }
    return true;
  }
  if (!sources_.recursive) {
    *input = fault_input(name, "is a directory; -r takes the files under it", EXIT_IO);
    return true;
  }
  // The tree's root, kept open for the whole run, and its walk.
  const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int root_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (root_fd < 0) {
    *input = fault_input(name, read_failure(errno), EXIT_IO);
    if (fd >= 0) close(fd);
    return true;
  }
  return enter_directory(fd, name, "", std::make_shared<const TreeRoot>(root_fd, name), input);
}

bool InputWalker::enter_directory(int fd, const std::string& path, const std::string& below,
                                  std::shared_ptr<const TreeRoot> root, Input* input) {
  auto frame = std::make_unique<Frame>();
  frame->fd = fd;
  struct stat entered;
  if (fd < 0 || fstat(fd, &entered) != 0 || !read_names(fd, &frame->names)) {
    *input = fault_input(path, read_failure(errno), EXIT_IO);
    return true;
  }
  if (!walked_.insert({entered.st_dev, entered.st_ino}).second) return false;
  frame->device = entered.st_dev;
  frame->entry_inodes = entry_inodes_kept(fd);
  frame->path = path;
  frame->below = below;
  frame->root = std::move(root);
  frames_.push_back(std::move(frame));
  return false;
}

// The next name of the list, one a line (or NUL-terminated with -0); "-"
// there is a file of that name. A name longer than any path is a fault of
// its own, so that a list without separators cannot fill the memory; an
// empty name ends the list, so that an endless run of separators ends the
// run. False at the list's end, or with *input set to a fault.
bool InputWalker::next_listed(std::string* name, Input* input) {
  const char* list = sources_.files_from;
  const bool standard = std::strcmp(list, "-") == 0;
  const std::string shown = standard ? "standard input" : list;
  if (!list_open_) {
    list_open_ = true;
    list_ = standard ? stdin : std::fopen(list, "rb");
    if (list_ == nullptr || (sharded_ && !open_list_part(shown, input))) {
      list_done_ = true;
      if (list_ == nullptr) *input = fault_input(shown, read_failure(errno), EXIT_IO);
      return false;
    }
  }
  // A part of the list ends where its last name has been read.
  if (sharded_ && list_offset_ >= list_end_) {
    list_done_ = true;
    return false;
  }
  const int separator = sources_.null_separated ? '\0' : '\n';
  name->clear();
  bool too_long = false;
  int c;
  while ((c = std::getc(list_)) != EOF && c != separator) {
    ++list_offset_;
    if (name->size() < PATH_MAX) name->push_back(static_cast<char>(c));
    else too_long = true;
  }
  if (c != EOF) ++list_offset_;
  const bool at_end = c == EOF;
  if (at_end) {
    list_done_ = true;
    if (std::ferror(list_) != 0) {
      *input = fault_input(shown, read_failure(errno != 0 ? errno : EIO), EXIT_IO);
      return false;
    }
    if (name->empty()) return false;
  }
  ++listed_;
  if (too_long) {
    *input = fault_input(shown, "a name longer than " + std::to_string(PATH_MAX) + " bytes, skipped", EXIT_IO);
    return false;
  }
  if (name->empty()) {
    list_done_ = true;
    *input = fault_input(shown, "name " + std::to_string(listed_) + " is empty; the rest of the list is not read",
                         EXIT_IO);
    return false;
  }
  if (*name == "-") *name = "./-";
  return true;
}

bool InputWalker::next(Input* input) {
  for (;;) {
    if (!frames_.empty()) {
      Frame* frame = frames_.back().get();
      if (frame->next == frame->names.size()) {
        frames_.pop_back();
        continue;
      }
      const DirectoryName entry = frame->names[frame->next++];
      *input = Input();
      if (take_entry(frame, entry, input) && within_shard()) return true;
      continue;
    }
    if (next_operand_ < operands_.size()) {
      if (take_name(operands_[next_operand_++], input) && within_shard()) {
        input->typed = !input->faulty();
        return true;
      }
      continue;
    }
    in_list_ = true;
    if (list_done_) return false;
    std::string name;
    *input = Input();
    if (next_listed(&name, input)) {
      // The programs' own temporary files are never inputs.
      if (is_temporary_name(base_name(name).c_str())) continue;
      if (take_name(name, input)) return true;
      continue;
    }
    if (input->faulty()) return true;
  }
}

// --shard and --base: the part of the inputs a run takes, and the
// directory its names are resolved against.

bool parse_shard(const char* text, Shard* shard) {
  const auto number = [](const char** at, uint64_t* value) {
    if (**at < '0' || **at > '9') return false;
    for (*value = 0; **at >= '0' && **at <= '9'; ++*at) {
      *value = *value * 10 + static_cast<uint64_t>(**at - '0');
      if (*value > MAX_SHARDS) return false;
    }
    return true;
  };
  const char* at = text;
  if (!number(&at, &shard->index) || *at++ != '/' || !number(&at, &shard->count) || *at != '\0') return false;
  return shard->count >= 1 && shard->index < shard->count;
}

namespace {

// floor(index * total / count) and its remainder's sign, without
// overflow: index <= count <= MAX_SHARDS, so index * (total % count) fits.
uint64_t scaled(uint64_t total, uint64_t index, uint64_t count, bool* inexact = nullptr) {
  const uint64_t part = index * (total % count);
  if (inexact != nullptr) *inexact = part % count != 0;
  return index * (total / count) + part / count;
}

}  // namespace

uint64_t shard_begin(uint64_t total, uint64_t index, uint64_t count) {
  bool inexact = false;
  const uint64_t floor = scaled(total, index, count, &inexact);
  return floor + (inexact ? 1 : 0);
}

bool InputWalker::open_base(int* status) {
  if (sources_.base == nullptr) return true;
  const int fd = open(sources_.base, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    report(sources_.base, read_failure(errno));
    *status = EXIT_IO;
    return false;
  }
  base_ = std::make_shared<const TreeRoot>(fd, sources_.base);
  return true;
}

bool InputWalker::start_shard(const Command& command, int* status) {
  if (sources_.shard == nullptr) return true;
  if (!parse_shard(sources_.shard, &shard_)) {
    *status = usage_error(command.name, std::string("--shard: '") + sources_.shard +
                                            "' is not K/N, part K from 0 to N - 1 of N parts, N at most " +
                                            std::to_string(MAX_SHARDS));
    return false;
  }
  sharded_ = true;
  // The operands' inputs, counted by a walk of their own, as this one will
  // meet them.
  uint64_t total = 0;
  if (!operands_.empty()) {
    InputWalker counter;
    counter.sources_ = sources_;
    counter.files_ = files_;
    counter.operands_ = operands_;
    counter.list_done_ = true;
    counter.base_ = base_;
    for (Input input; counter.next(&input);) ++total;
  }
  operand_begin_ = shard_begin(total, shard_.index, shard_.count);
  operand_end_ = shard_begin(total, shard_.index + 1, shard_.count);
  return true;
}

bool InputWalker::within_shard() {
  if (!sharded_ || in_list_) return true;
  const uint64_t ordinal = operand_ordinal_++;
  if (ordinal + 1 >= operand_end_) {
    // The part's last input of the operands: the rest of their walk is
    // another part's.
    frames_.clear();
    next_operand_ = operands_.size();
  }
  return ordinal >= operand_begin_ && ordinal < operand_end_;
}

// Puts the list at the start of its part: the first name that starts at
// or after the part's first byte. A list that cannot seek (a pipe) is
// kept in a scratch file first, so that it is cut as the same list in a
// file would be. False with *input set to a fault where it cannot be read.
bool InputWalker::open_list_part(const std::string& shown, Input* input) {
  struct stat info;
  if (fstat(fileno(list_), &info) == 0 && !S_ISREG(info.st_mode)) {
    const int scratch = open_scratch_file();
    FILE* kept = scratch >= 0 ? fdopen(scratch, "w+b") : nullptr;
    if (kept == nullptr) {
      if (scratch >= 0) close(scratch);
      *input = fault_input(shown, read_failure(errno), EXIT_IO);
      return false;
    }
    char buffer[1 << 16];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, list_)) > 0;)
      if (std::fwrite(buffer, 1, got, kept) != got) break;
    const int error = std::ferror(list_) != 0 ? (errno != 0 ? errno : EIO) : std::ferror(kept) != 0 ? EIO : 0;
    if (list_ != stdin) std::fclose(list_);
    list_ = kept;
    if (error != 0 || std::fflush(kept) != 0 || std::fseek(kept, 0, SEEK_SET) != 0) {
      *input = fault_input(shown, read_failure(error != 0 ? error : errno), EXIT_IO);
      return false;
    }
  }
  const off_t origin = ftello(list_);
  if (origin < 0 || fstat(fileno(list_), &info) != 0) {
    *input = fault_input(shown, read_failure(errno), EXIT_IO);
    return false;
  }
  const uint64_t size = info.st_size > origin ? static_cast<uint64_t>(info.st_size - origin) : 0;
  const uint64_t begin = scaled(size, shard_.index, shard_.count);
  list_end_ = shard_.index + 1 == shard_.count ? size : scaled(size, shard_.index + 1, shard_.count);
  list_offset_ = begin;
  if (begin == 0) return true;
  // A name starts at `begin` where the byte before it ends a name.
  if (fseeko(list_, origin + static_cast<off_t>(begin - 1), SEEK_SET) != 0) {
    *input = fault_input(shown, read_failure(errno), EXIT_IO);
    return false;
  }
  list_offset_ = begin - 1;
  const int separator = sources_.null_separated ? '\0' : '\n';
  for (int c; (c = std::getc(list_)) != EOF;) {
    ++list_offset_;
    if (c == separator) return true;
  }
  if (std::ferror(list_) != 0) {
    *input = fault_input(shown, read_failure(errno != 0 ? errno : EIO), EXIT_IO);
    return false;
  }
  return true;
}

// The bytes of the names are kept in blocks of this size (a longer name in
// a block of its own), so that none moves as the list grows.
constexpr size_t NAME_BLOCK = 1 << 20;

const char* InputList::keep(const std::string& text) {
  if (text.size() > room_) {
    const size_t size = std::max(NAME_BLOCK, text.size());
    names_.push_back(std::make_unique<char[]>(size));
    free_ = names_.back().get();
    room_ = size;
  }
  char* at = free_;
  std::memcpy(at, text.data(), text.size());
  free_ += text.size();
  room_ -= text.size();
  return at;
}

void InputList::add(Input input) {
  Entry entry{};
  if (input.faulty()) {
    faults_.push_back(std::move(input));
    entry.fault = static_cast<uint32_t>(faults_.size());
    entries_.push_back(entry);
    return;
  }
  entry.path = keep(input.path);
  entry.path_size = static_cast<uint32_t>(input.path.size());
  entry.below_size = static_cast<uint32_t>(input.below.size());
  if (input.root != nullptr) {
    if (roots_.empty() || roots_.back() != input.root) roots_.push_back(input.root);
    entry.root = static_cast<uint32_t>(roots_.size());
  }
  if (input.base != nullptr) base_ = input.base;
  entry.device = input.device;
  entry.inode = input.inode;
  entry.followed = input.followed;
  entry.typed = input.typed;
  entries_.push_back(entry);
}

Input InputList::at(size_t i) const {
  const Entry& entry = entries_[i];
  if (entry.fault != 0) return faults_[entry.fault - 1];
  Input input;
  input.path.assign(entry.path, entry.path_size);
  input.below.assign(entry.path + entry.path_size - entry.below_size, entry.below_size);
  if (entry.root != 0) input.root = roots_[entry.root - 1];
  else input.base = base_;
  input.device = entry.device;
  input.inode = entry.inode;
  input.followed = entry.followed;
  input.typed = entry.typed;
  return input;
}

bool InputList::standard(size_t i) const {
  const Entry& entry = entries_[i];
  return entry.fault == 0 && entry.path_size == 1 && entry.path[0] == '-';
}

void IdentityIndex::sort() {
  entries_.shrink_to_fit();
  // The first input of each identity first.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.identity != b.identity ? a.identity < b.identity : a.input < b.input;
  });
}

ptrdiff_t IdentityIndex::find(Identity identity) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), identity,
                                   [](const Entry& entry, const Identity& key) { return entry.identity < key; });
  if (at == entries_.end() || at->identity != identity) return -1;
  return static_cast<ptrdiff_t>(at->input);
}

bool take_inputs(const Command& command, const CommandLine& line, TreeFiles files, InputList* inputs, int* status) {
  InputWalker walker;
  if (!walker.start(command, line, files, status)) return false;
  for (Input input; walker.next(&input);) inputs->add(std::move(input));
  return true;
}

void report_input_fault(const Input& input, bool warnings, int* status) {
  *status = std::max(*status, input.fault_status);
  if (input.fault_status == EXIT_OK && !warnings) return;
  report(input.path, input.fault_status == EXIT_OK ? "warning: " + input.fault : input.fault);
}

namespace {

// Opens the directories `dirs` ("a/b", "" for none) below `base` one at a
// time without following links; -1 with errno set. With `make`, each
// missing one is made first with at most the bits of the one it mirrors
// below the open directory `mirror` (reached through links where
// `follow_model`: a path the user typed).
int open_below(int base, const std::string& dirs, int mirror = -1, bool make = false, bool follow_model = false) {
  int at = fcntl(base, F_DUPFD_CLOEXEC, 0);
  int mirrored = make ? fcntl(mirror, F_DUPFD_CLOEXEC, 0) : -1;
  size_t start = 0;
  while (at >= 0 && start < dirs.size()) {
    const size_t slash = dirs.find('/', start);
    const std::string part = dirs.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? dirs.size() : slash + 1;
    if (part.empty()) continue;
    struct stat model;
    if (make) {
      // The models of a path the user typed may be reached through links.
      const int next_mirror = follow_model ? openat(mirrored, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                                           : open_directory_at(mirrored, part.c_str());
      close(mirrored);
      mirrored = next_mirror;
      if (mirrored < 0 || fstat(mirrored, &model) != 0) {
        close(at);
        at = -1;
        break;
      }
    }
    int next = open_directory_at(at, part.c_str());
    // Made only where it is missing, so that each directory is made once
    // however many outputs go in it.
    if (next < 0 && make && errno == ENOENT) {
      // One thread at a time, looking again first: the workers of a tree
      // meet at the same new directories.
      static std::mutex making;
      const std::lock_guard<std::mutex> lock(making);
      next = open_directory_at(at, part.c_str());
      if (next < 0 && errno == ENOENT) {
        if (mkdirat(at, part.c_str(), model.st_mode & 0777) != 0 && errno != EEXIST) {
          close(at);
          at = -1;
          break;
        }
        next = open_directory_at(at, part.c_str());
      }
    }
    const int error = errno;
    close(at);
    at = next;
    errno = error;
  }
  const int error = errno;
  if (mirrored >= 0) close(mirrored);
  errno = error;
  return at;
}

std::string directory_of(const std::string& path) {
  const size_t start = name_start(path);
  if (start == 0) return std::string();
  return start == 1 ? std::string("/") : path.substr(0, start - 1);
}

}  // namespace

PlaceCache::~PlaceCache() {
  drop_input();
  drop_output();
}

void PlaceCache::drop_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  in_root_ = nullptr;
  in_named_ = false;
  in_dir_.clear();
}

void PlaceCache::drop_output() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  out_root_ = nullptr;
  out_base_ = -1;
  out_dir_.clear();
}

// The directory an input lies in, from its tree's root; for a name given,
// its directory as named.
int PlaceCache::input_directory(const Input& input) {
  const bool named = input.root == nullptr;
  const std::string dir = directory_of(named ? input.path : input.below);
  // A name given is taken in its base directory, if any.
  const TreeRoot* root = named ? input.base.get() : input.root.get();
  if (in_fd_ >= 0 && in_named_ == named && in_root_ == root && in_dir_ == dir) return in_fd_;
  drop_input();
  if (named)
    in_fd_ = openat(name_directory(input), dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  else
    in_fd_ = open_below(input.root->fd, dir);
  if (in_fd_ < 0) return -1;
  in_named_ = named;
  in_root_ = root;
  in_dir_ = dir;
  return in_fd_;
}

int PlaceCache::open_input(const Input& input, int access, struct stat* info) {
  struct stat own;
  if (info == nullptr) info = &own;
  // A name the user gave is opened as it is: a FIFO there is waited for
  // and read, as the user asked.
  if (input.root == nullptr) {
    const int fd = openat(name_directory(input), input.path.c_str(), access | O_CLOEXEC);
    if (fd >= 0 && info != &own && fstat(fd, info) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
  const int dir = input_directory(input);
  if (dir < 0) return -1;
  const std::string name = base_name(input.below);
  // A file of a tree was a regular file when the walk met it: anything
  // swapped in since (a FIFO that would block) is refused unopened. On a
  // regular file O_NONBLOCK changes nothing, so it stays set.
  const int fd = openat(dir, name.c_str(), access | O_NONBLOCK | O_CLOEXEC | (input.followed ? 0 : O_NOFOLLOW));
  if (fd >= 0 && (fstat(fd, info) != 0 || !S_ISREG(info->st_mode))) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

int PlaceCache::output_directory(const Input& input, int out_dir) {
  if (out_dir < 0) {
    // Beside the input: the very directory it is read from.
    return input_directory(input);
  }
  const bool named = input.root == nullptr;
  // A tree under its own name, a name given under its own relative path
  // (flat where it is absolute or climbs with ".."), as placed() names them.
  const std::string within = named ? (mirrored_path(input.path) ? directory_of(input.path) : std::string())
                                   : directory_of(input.below);
  const std::string dir = named ? within : join(tree_name(input.root->name), within);
  if (out_fd_ >= 0 && out_base_ == out_dir && out_root_ == input.root.get() && out_dir_ == dir) return out_fd_;
  drop_output();
  if (named) {
    // The directories modelled on those of the name, where it is looked up.
    const int here = openat(name_directory(input), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    out_fd_ = here < 0 ? -1 : open_below(out_dir, within, here, true, true);
    if (here >= 0) close(here);
  } else {
    // The tree's own directory, with at most the bits of its root.
    const std::string name = tree_name(input.root->name);
    struct stat model;
    if (fstat(input.root->fd, &model) == 0 &&
        (mkdirat(out_dir, name.c_str(), model.st_mode & 0777) == 0 || errno == EEXIST)) {
      const int tree = open_directory_at(out_dir, name.c_str());
      out_fd_ = tree < 0 ? -1 : open_below(tree, within, input.root->fd, true);
      if (tree >= 0) close(tree);
    }
  }
  if (out_fd_ < 0) return -1;
  out_base_ = out_dir;
  out_root_ = input.root.get();
  out_dir_ = dir;
  return out_fd_;
}

LoadResult load_input(const Input& input, PlaceCache* places, LoadedDocument* loaded) {
  if (input.root == nullptr && input.base == nullptr) return load_document(input.path.c_str(), loaded);
  struct stat info;
  const int fd = places->open_input(input, O_RDONLY, &info);
  if (fd < 0) {
    loaded->fault = read_failure(errno);
    return LOAD_UNREADABLE;
  }
  const LoadResult result = load_document(fd, loaded, info);
  close(fd);
  return result;
}

int open_output_dir(const char* directory) {
  const std::string path = directory;
  // Made as the user named it, parents included, as mkdir -p does.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST) return -1;
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

namespace {

}  // namespace

InputSources input_sources(const CommandLine& line) {
  InputSources sources;
  for (const GivenOption& given : line.options) {
    if (given.row->id == 'r') sources.recursive = true;
    if (given.row->id == '0') sources.null_separated = true;
    if (given.row->id == OPTION_FILES_FROM) sources.files_from = given.value.c_str();
    if (given.row->id == OPTION_FOLLOW_LINKS) sources.follow_links = true;
    if (given.row->id == OPTION_SHARD) sources.shard = given.value.c_str();
    if (given.row->id == OPTION_BASE) sources.base = given.value.c_str();
  }
  return sources;
}

OutputPlace output_place(const CommandLine& line) {
  OutputPlace place;
  for (const GivenOption& given : line.options) {
    if (given.row->id == OPTION_OUTPUT_DIR) place.directory = given.value.c_str();
    if (given.row->id == OPTION_REPLACE_EXTENSION) place.replace_extension = true;
  }
  // The whole name kept, when asked for, whatever else is given.
  for (const GivenOption& given : line.options)
    if (given.row->id == OPTION_KEEP_EXTENSION) place.replace_extension = false;
  return place;
}

bool refuse_output_on_inputs(const char* command, const InputList& files, const char* output, int* status) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (files.faulty(i)) continue;
    const Input file = files.at(i);
    if (!input_is_output(file.path.c_str(), output, name_directory(file))) continue;
    *status = usage_error(command, std::string(output != nullptr ? output : "standard output") +
                                       ": the output is the document " + file.path + " itself");
    return false;
  }
  return true;
}

std::string placed(const Input& input, const OutputPlace& place) {
  if (place.directory == nullptr) return input.path;
  if (input.root != nullptr) return join(join(place.directory, tree_name(input.root->name)), input.below);
  return join(place.directory, mirrored_path(input.path) ? input.path : input.path.substr(name_start(input.path)));
}

std::string document_name_for(const Input& input, const OutputPlace& place) {
  const std::string path = placed(input, place);
  if (!place.replace_extension) return path + DOCUMENT_SUFFIX;
  return path.substr(0, extension_start(path)) + DOCUMENT_SUFFIX;
}

std::string text_name_for(const Input& input, const OutputPlace& place) {
  const std::string path = placed(input, place);
  const bool named = has_document_suffix(path) && path.size() - name_start(path) > DOCUMENT_SUFFIX_SIZE;
  if (!named) return place.replace_extension ? "" : path + ".txt";
  const std::string text = path.substr(0, path.size() - DOCUMENT_SUFFIX_SIZE);
  if (!place.replace_extension || extension_start(text) != std::string::npos) return text;
  return text + ".txt";
}

void refuse_collisions(const InputList& inputs, const OutputOf& output_of, const OutputPlace& place,
                       NameFor name_for, Refusals* refusals) {
  // Each output's hash and its input, in input order within a hash.
  std::vector<std::pair<uint64_t, size_t>> hashes;
  hashes.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs.faulty(i)) continue;
    const std::string output = output_of(i, inputs.at(i));
    if (!output.empty()) hashes.emplace_back(std::hash<std::string>{}(output), i);
  }
  std::sort(hashes.begin(), hashes.end());
  OutputPlace whole = place;
  whole.replace_extension = false;
  for (size_t start = 0, end; start < hashes.size(); start = end) {
    for (end = start + 1; end < hashes.size() && hashes[end].first == hashes[start].first;) ++end;
    if (end - start == 1) continue;
    // Inputs whose outputs share a hash: each compared by name with the
    // first of each name.
    std::vector<std::pair<std::string, size_t>> writers;
    for (size_t k = start; k < end; ++k) {
      const size_t i = hashes[k].second;
      const Input input = inputs.at(i);
      const std::string output = output_of(i, input);
      const auto writer = std::find_if(writers.begin(), writers.end(), [&](const auto& w) { return w.first == output; });
      if (writer == writers.end()) {
        writers.emplace_back(output, i);
        continue;
      }
      if (refusals->count(i) != 0) continue;
      const Input other = inputs.at(writer->second);
      const bool apart = place.replace_extension && name_for(input, whole) != name_for(other, whole);
      (*refusals)[i].line = input.path + ": its output " + output + " is the output of " + other.path + " too; " +
                            (apart ? "without --replace-extension they are kept apart" : "one of them needs a run of its own");
    }
  }
}

bool date_to_time(const char* date, time_t* when) {
  int64_t seconds = 0;
  if (qtd_time_from_date(date, &seconds) != QTD_OK) return false;
  *when = static_cast<time_t>(seconds);
  return true;
}

