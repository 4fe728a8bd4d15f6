#include "file/file.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// The named temporary files the signal handler and the exit handler
// remove: a list of blocks, grown as more outputs are pending at once and
// never shrunk, so a handler can walk it at any moment. Anonymous
// temporary files need no entry: the kernel drops them with the process.
//
// What makes the handler safe is the order of the stores, not the signal
// mask: a slot is taken (RESERVED) under the table's mutex, its path is
// written, and only then is it marked USED, so a handler that loads USED
// sees a complete path; a new block is built whole before it is linked in.
// A handler on another thread may still be reading a slot's path when its
// owner frees it: an owner that takes a slot waits, before writing the
// path, until no handler is running (`handlers`), so a path is never
// rewritten under a handler's eyes. The mask only keeps the owner's own
// thread from running the handler between a file's creation and its entry.
// `owner` keeps a forked child from removing its parent's files. Only
// taking and freeing a slot holds the mutex, never the writing, closing or
// renaming.
constexpr int FREE = 0;
constexpr int RESERVED = 1;
constexpr int USED = 2;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

}  // namespace

struct PendingSlot {
  std::atomic<int> used{FREE};
  pid_t owner = 0;
  int dir = AT_FDCWD;  // the directory `path` is relative to
  char path[PATH_MAX] = {};
};

namespace {

constexpr int SLOTS_PER_BLOCK = 32;
struct SlotBlock {
  PendingSlot slots[SLOTS_PER_BLOCK];
  std::atomic<SlotBlock*> next{nullptr};
};
static_assert(std::atomic<SlotBlock*>::is_always_lock_free, "the signal handler walks the blocks");
SlotBlock first_block;
std::mutex table_mutex;
std::atomic<int> handlers{0};  // handlers walking the table right now

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int MAX_LINK_HOPS = 40;
constexpr int MAX_NAME_TRIES = 100;
constexpr size_t COPY_BLOCK_SIZE = size_t{1} << 16;

template <typename Visit>
void for_each_slot(Visit visit) {
  for (SlotBlock* block = &first_block; block != nullptr; block = block->next.load())
    for (PendingSlot& slot : block->slots) visit(slot);
}

// Blocks the cleanup signals while a slot and its file change together.
void block_cleanup_signals(sigset_t* previous) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CLEANUP_SIGNALS) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, previous);
}

void restore_signals(const sigset_t* previous) {
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, previous, nullptr);
  errno = saved;
}

// The cleanup signals blocked from the first block() to the end of the
// scope: only where a named file comes to be, or a slot changes, or a
// staged copy runs. An anonymous file has no name for a handler to
// remove, so making and linking one needs no block.
class CleanupBlock {
 public:
  CleanupBlock() = default;
  CleanupBlock(const CleanupBlock&) = delete;
  CleanupBlock& operator=(const CleanupBlock&) = delete;
  void block() {
    if (blocked_) return;
    block_cleanup_signals(&previous_);
    blocked_ = true;
  }
  ~CleanupBlock() {
    if (blocked_) restore_signals(&previous_);
  }

 private:
  sigset_t previous_;
  bool blocked_ = false;
};

void on_cleanup_signal(int sig) {
  const int saved = errno;
  output_remove_pending();
  // Delivered with the default action as soon as this handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

void free_slot(PendingSlot* slot, bool remove);

void abandon_all_at_exit() {
  const pid_t self = getpid();
  for_each_slot([self](PendingSlot& slot) {
    if (slot.used == USED && slot.owner == self) free_slot(&slot, true);
  });
}

// A handler the program (or an ignoring parent) chose stays.
bool at_default(int sig) {
  struct sigaction old = {};
  return sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL;
}

void install_handlers() {
  std::atexit(abandon_all_at_exit);
  struct sigaction action = {};
  action.sa_handler = on_cleanup_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, sig);
  for (int sig : CLEANUP_SIGNALS)
    if (at_default(sig)) sigaction(sig, &action, nullptr);
  if (at_default(SIGXFSZ)) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
  }
}

// Takes a free slot, adding a block when every slot is taken.
PendingSlot* reserve_slot() {
  const std::lock_guard<std::mutex> lock(table_mutex);
  SlotBlock* block = &first_block;
  for (;;) {
    for (PendingSlot& slot : block->slots) {
      if (slot.used == FREE) {
        slot.used = RESERVED;
        return &slot;
      }
    }
    SlotBlock* next = block->next.load();
    if (next == nullptr) {
      next = new (std::nothrow) SlotBlock;
      if (next == nullptr) {
        errno = ENOMEM;
        return nullptr;
      }
      block->next.store(next);
    }
    block = next;
  }
}

// Enters the named file `path` in the table; nullptr with errno set when
// no slot can be had or the name does not fit. Call with the cleanup
// signals blocked, right after the file's creation.
PendingSlot* enter_pending(int dir, const std::string& path) {
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  PendingSlot* slot = reserve_slot();
  if (slot == nullptr) return nullptr;
  while (handlers.load() != 0) sched_yield();
  slot->owner = getpid();
  slot->dir = dir;
  path.copy(slot->path, path.size());
  slot->path[path.size()] = '\0';
  slot->used = USED;
  return slot;
}

// Frees a slot, removing its file first when `remove`; errno is kept.
void free_slot(PendingSlot* slot, bool remove) {
  if (slot == nullptr) return;
  const int saved = errno;
  if (remove) unlinkat(slot->dir, slot->path, 0);
  const std::lock_guard<std::mutex> lock(table_mutex);
  slot->used = FREE;
  errno = saved;
}

std::string directory_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The final target of a chain of symbolic links at the last component of
// `path` (the path itself when it is not a link), a relative one taken in
// the directory `dir`. The target need not exist; `found`, unless null,
// receives what lstat said of it, and `exists` whether it is there.
bool resolve_links(const std::string& path, std::string* target, struct stat* found = nullptr,
                   bool* exists = nullptr, int dir = AT_FDCWD) {
  std::string at = path;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    struct stat info;
    if (fstatat(dir, at.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      *target = at;
      if (exists != nullptr) *exists = false;
      return true;
    }
    if (!S_ISLNK(info.st_mode)) {
      *target = at;
      if (found != nullptr) *found = info;
      if (exists != nullptr) *exists = true;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t length = readlinkat(dir, at.c_str(), link, sizeof link - 1);
    if (length < 0) return false;
    const std::string next(link, static_cast<size_t>(length));
    at = !next.empty() && next[0] == '/' ? next : directory_part(at) + next;
  }
  errno = ELOOP;
  return false;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The standard stream (STDOUT_FILENO or STDERR_FILENO) open on the file
// `info`, or -1: /dev/stdout and its kin lead there, and the file belongs
// to whoever opened the stream, so it is written through that stream.
int standard_stream_on(const struct stat& info) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && same_inode(stream, info)) return fd;
  }
  return -1;
}

// An anonymous file in `directory` ("" for the working directory), linked
// into place at the commit through /proc/self/fd, or -1 where there is no
// such file or no way to link it.
int create_anonymous(int dir, const std::string& directory, mode_t mode) {
#ifdef O_TMPFILE
  static const bool can_link = access("/proc/self/fd", X_OK) == 0;
  if (!can_link) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return openat(dir, directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
#else
  (void)dir;
  (void)directory;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

constexpr char TEMPORARY_PREFIX[] = ".qtdpack-";
constexpr char TEMPORARY_SUFFIX[] = ".tmp";

// A new name for a hidden temporary file in `directory`.
std::string temporary_name(const std::string& directory) {
  static std::atomic<unsigned> sequence{0};
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const unsigned salt = static_cast<unsigned>(now.tv_nsec) ^ (++sequence * 2654435761u);
  return directory + TEMPORARY_PREFIX + std::to_string(getpid()) + "-" + std::to_string(salt % 1000000u) +
         TEMPORARY_SUFFIX;
}

// Creates a new named temporary file in `directory`, exclusively and never
// through a link, entered in the pending table. Call with the cleanup
// signals blocked.
int create_named(int dir, const std::string& directory, mode_t mode, std::string* temp_path, PendingSlot** slot) {
  for (int attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
    *temp_path = temporary_name(directory);
    const int fd = openat(dir, temp_path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    *slot = enter_pending(dir, *temp_path);
    if (*slot != nullptr) return fd;
    const int saved = errno;
    unlinkat(dir, temp_path->c_str(), 0);
    close(fd);
    errno = saved;
    return -1;
  }
  return -1;
}

// A temporary file in `directory`: anonymous where it can be, else named,
// with `signals` blocked first.
int create_temporary(int dir, const std::string& directory, mode_t mode, bool anonymous, std::string* temp_path,
                     PendingSlot** slot, CleanupBlock* signals) {
  temp_path->clear();
  *slot = nullptr;
  errno = EOPNOTSUPP;
  const int fd = anonymous ? create_anonymous(dir, directory, mode) : -1;
  if (fd >= 0) return fd;
  // Errors that no named file would avoid.
  if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT || errno == ENOTDIR) return -1;
  signals->block();
  return create_named(dir, directory, mode, temp_path, slot);
}

std::string scratch_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string directory = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  if (directory.back() != '/') directory += '/';
  return directory;
}

// The buffer of a temporary file's stream: writes of this size rather
// than stdio's 4 KiB (a text decoded in blocks of 4 KiB made a write call
// of each), and still below malloc's threshold for a mapping of its own.
constexpr size_t STREAM_BUFFER_SIZE = size_t{64} << 10;

// Gives the caller a stream on `fd`, opened with `access` (O_RDWR or
// O_WRONLY; -1: ask the descriptor) and, where `buffered`, a buffer of
// STREAM_BUFFER_SIZE bytes; the descriptor is closed on failure.
bool attach_stream(OutputFile* out, int fd, int access, bool buffered) {
  if (access < 0) access = fcntl(fd, F_GETFL) & O_ACCMODE;
  out->stream = fdopen(fd, access == O_RDWR ? "w+b" : "wb");
  if (out->stream != nullptr) {
    // Without the memory, stdio's own buffer.
    out->buffer = buffered ? static_cast<char*>(std::malloc(STREAM_BUFFER_SIZE)) : nullptr;
    if (out->buffer != nullptr) setvbuf(out->stream, out->buffer, _IOFBF, STREAM_BUFFER_SIZE);
    return true;
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return false;
}

// A device or FIFO opened by its name, or a standard stream's own file
// through a descriptor of that stream.
bool open_direct(OutputFile* out, const std::string& path, int standard_stream) {
  const int fd = standard_stream >= 0 ? fcntl(standard_stream, F_DUPFD_CLOEXEC, 0)
                                      : open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || !attach_stream(out, fd, standard_stream >= 0 ? -1 : O_WRONLY, false)) return false;
  out->method = OUTPUT_DIRECT;
  out->path = path;
  return true;
}

// The existing regular file at `path`, opened for the copy of a staged
// output, without truncating it, never blocking on a FIFO put there
// meanwhile and (unless `follow`) never through a link.
int open_staged_destination(const std::string& path, bool follow) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Narrows the bits of an existing file to `mode` (-1: its own), never
// beyond 0777; false with errno set when they would stay wider and cannot
// be changed.
bool narrow_mode(int fd, int mode) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  const mode_t narrowed = info.st_mode & (mode < 0 ? 0777 : static_cast<mode_t>(mode) & 0777);
  // Every bit the file has beyond them goes, set-user-ID, set-group-ID and
  // sticky among them.
  return (info.st_mode & ~S_IFMT) == narrowed || fchmod(fd, narrowed) == 0;
}

// Opens the temporary file in the directory of `path` (relative to `dir`)
// or, for a name the user gave whose directory refuses one, a staging file
// under TMPDIR. `dir` is AT_FDCWD or a descriptor the record then owns.
bool open_pending(OutputFile* out, int dir, const std::string& path, const struct stat* existing, bool follow,
                  const OutputOptions& options) {
  const bool regular = existing != nullptr && S_ISREG(existing->st_mode);
  const bool stageable = dir == AT_FDCWD && !options.replace_any;
  if (regular && stageable && faccessat(dir, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
  // Created no wider than the file it replaces, or than what it is made
  // from; the exact bits are set at commit.
  const int given_mode = options.mode >= 0 ? options.mode & 0777 : -1;
  mode_t create_mode = regular && !options.replace_any ? existing->st_mode & 0777 : 0666;
  if (given_mode >= 0) create_mode &= static_cast<mode_t>(given_mode);
  CleanupBlock signals;
  std::string temp_path;
  PendingSlot* slot = nullptr;
  bool staged = false;
  int fd = follow ? -1
                  : create_temporary(dir, directory_part(path), create_mode, options.anonymous, &temp_path, &slot,
                                     &signals);
  if (stageable && (follow || (fd < 0 && regular && (errno == EACCES || errno == EPERM || errno == EROFS)))) {
    // The staging file is the caller's alone, whatever the destination's bits.
    staged = true;
    fd = regular ? create_temporary(AT_FDCWD, scratch_directory(), 0600, options.anonymous, &temp_path, &slot,
                                    &signals)
                 : -1;
    if (fd >= 0) {
      // Checked now, so that a file whose bits cannot be narrowed is refused
      // before anything is written.
      const int destination = open_staged_destination(path, follow);
      const bool narrowed = destination >= 0 && narrow_mode(destination, given_mode);
      const int saved = errno;
      if (destination >= 0) close(destination);
      if (!narrowed) {
        free_slot(slot, true);
        close(fd);
        fd = -1;
        errno = saved == EINVAL ? EINVAL : EPERM;
      }
    }
  }
  // Every temporary file is made O_RDWR.
  if (fd >= 0 && !attach_stream(out, fd, O_RDWR, true)) {
    free_slot(slot, true);
    fd = -1;
  }
  if (fd < 0) return false;
  out->method = staged ? OUTPUT_STAGED : OUTPUT_RENAME;
  out->dir = dir;
  out->path = path;
  out->temp_path = temp_path;
  out->mode = given_mode >= 0 ? given_mode : regular && !staged ? static_cast<int>(create_mode) : -1;
  out->group = options.group;
  out->no_clobber = options.no_clobber;
  out->existed = existing != nullptr;
  out->follow = follow;
  out->slot = slot;
  return true;
}

// Renames the finished temporary file over the destination (both relative
// to `dir`). An existing destination is swapped with it (the old file then
// lies at the temporary name, which is removed): a plain rename over a file
// makes some file systems write the new file out at once, which costs a
// large output more than its writing. Neither name is ever followed.
bool put_in_place(int dir, const std::string& temp_path, const std::string& path) {
#ifdef RENAME_EXCHANGE
  if (renameat2(dir, temp_path.c_str(), dir, path.c_str(), RENAME_EXCHANGE) == 0) {
    unlinkat(dir, temp_path.c_str(), 0);
    return true;
  }
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return false;
#endif
  return renameat(dir, temp_path.c_str(), dir, path.c_str()) == 0;
}

// Puts the named temporary file at `path` only where nothing lies there:
// renameat2 RENAME_NOREPLACE, else link then unlink, else (a file system
// with neither) a check and a rename.
bool put_in_place_no_clobber(int dir, const std::string& temp_path, const std::string& path) {
#ifdef RENAME_NOREPLACE
  if (renameat2(dir, temp_path.c_str(), dir, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  if (linkat(dir, temp_path.c_str(), dir, path.c_str(), 0) == 0) {
    unlinkat(dir, temp_path.c_str(), 0);
    return true;
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  struct stat info;
  if (fstatat(dir, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return renameat(dir, temp_path.c_str(), dir, path.c_str()) == 0;
}

// Links the anonymous file `fd` at `path` (relative to `dir`), which must be
// free: linkat never follows a link at the new name.
bool link_anonymous(int fd, int dir, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), dir, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Puts the anonymous file `fd` in place of `path`: linked there when the
// name is free (one change of the directory, not three; not tried where
// `existed` says a file lay there at the open), else linked at a free hidden
// name beside it, entered in the table, then renamed over the destination.
// `signals` are blocked before the hidden name is made.
bool put_anonymous_in_place(int fd, int dir, const std::string& path, bool no_clobber, bool existed,
                            CleanupBlock* signals) {
  if ((no_clobber || !existed) && link_anonymous(fd, dir, path)) return true;
  if (no_clobber || (!existed && errno != EEXIST)) return false;
  signals->block();
  const std::string directory = directory_part(path);
  for (int attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
    const std::string temp_path = temporary_name(directory);
    if (!link_anonymous(fd, dir, temp_path)) {
      if (errno == EEXIST) continue;
      return false;
    }
    PendingSlot* slot = enter_pending(dir, temp_path);
    const bool done = slot != nullptr && put_in_place(dir, temp_path, path);
    if (slot == nullptr) unlinkat(dir, temp_path.c_str(), 0);
    free_slot(slot, !done);
    return done;
  }
  errno = EEXIST;
  return false;
}

// Writes `size` bytes from `from` (read from its start) to `to`.
bool copy_bytes(int from, int to, uint64_t size) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[COPY_BLOCK_SIZE]);
  if (block == nullptr) {
    errno = ENOMEM;
    return false;
  }
  for (uint64_t offset = 0; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(COPY_BLOCK_SIZE, size - offset));
    const ssize_t got = pread(from, block.get(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = write(to, block.get() + put, static_cast<size_t>(got - put));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        if (wrote == 0) errno = EIO;
        return false;
      }
      put += wrote;
    }
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Copies the staged output into its destination; sets `lost` once the
// destination has been emptied and the copy then fails.
bool copy_in(OutputFile* out, int staged) {
  struct stat info;
  if (fstat(staged, &info) != 0) return false;
  const int fd = open_staged_destination(out->path, out->follow);
  if (fd < 0) return false;
  bool done = narrow_mode(fd, out->mode);
  if (done) done = ftruncate(fd, 0) == 0;
  if (done) {
    done = copy_bytes(staged, fd, static_cast<uint64_t>(info.st_size));
    out->lost = !done;
  }
  const int saved = errno;
  if (close(fd) != 0 && done) {
    out->lost = true;
    return false;
  }
  errno = saved;
  return done;
}

void close_record(OutputFile* out) {
  if (out->dir != AT_FDCWD) close(out->dir);
  out->dir = AT_FDCWD;
  out->stream = nullptr;
  std::free(out->buffer);
  out->buffer = nullptr;
  out->method = OUTPUT_CLOSED;
  out->slot = nullptr;
}

// A fresh record, the handlers installed once for every way of opening.
void start_record(OutputFile* out) {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  *out = OutputFile();
}

// `ahead`: only a temporary file will do, never a direct output, which
// would change the destination before the commit.
bool open_output(OutputFile* out, const char* path, const OutputOptions& options, bool ahead) {
  start_record(out);
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  struct stat info;
  const bool fixed = options.naming == OUTPUT_FIXED_NAME;
  const bool exists = (fixed ? lstat(path, &info) : stat(path, &info)) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (options.no_clobber) {
    struct stat at_name;
    if (lstat(path, &at_name) == 0 && !S_ISCHR(at_name.st_mode) && !S_ISBLK(at_name.st_mode) &&
        !S_ISFIFO(at_name.st_mode) && !S_ISSOCK(at_name.st_mode)) {
      errno = EEXIST;
      return false;
    }
  }
  if (fixed) return open_pending(out, AT_FDCWD, path, exists ? &info : nullptr, false, options);

  const auto direct = [&](int standard_stream) {
    if (!ahead) return open_direct(out, path, standard_stream);
    errno = ENOTSUP;
    return false;
  };
  if (exists && !S_ISREG(info.st_mode)) return direct(-1);
  if (exists) {
    const int standard_stream = standard_stream_on(info);
    if (standard_stream >= 0) return direct(standard_stream);
  }
  std::string target;
  if (!resolve_links(path, &target)) return false;
  if (exists) {
    // A link the kernel resolves in its own way (/proc/self/fd/N) names a
    // file that the link text does not: staged, and copied in through the
    // name itself.
    struct stat resolved;
    if (stat(target.c_str(), &resolved) != 0 || !same_inode(resolved, info))
      return open_pending(out, AT_FDCWD, path, &info, true, options);
  }
  return open_pending(out, AT_FDCWD, target, exists ? &info : nullptr, false, options);
}

// A name the program derived, in the directory `dir`: never followed, never
// opened; a regular file or a link there is replaced by rename (unless
// no_clobber), anything else refused.
bool open_output_at(OutputFile* out, int dir, const char* name, const OutputOptions& options) {
  start_record(out);
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    errno = EINVAL;
    return false;
  }
  struct stat info;
  const bool exists = fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (exists && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    errno = ENXIO;
    return false;
  }
  if (exists && options.no_clobber) {
    errno = EEXIST;
    return false;
  }
  const int own = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  OutputOptions replacing = options;
  replacing.replace_any = true;
  if (open_pending(out, own, name, exists ? &info : nullptr, false, replacing)) return true;
  const int saved = errno;
  close(own);
  errno = saved;
  return false;
}

bool stat_input(const char* name, struct stat* info, int dir = AT_FDCWD) {
  return std::strcmp(name, "-") == 0 ? fstat(STDIN_FILENO, info) == 0 : fstatat(dir, name, info, 0) == 0;
}

}  // namespace

bool output_open(OutputFile* out, const char* path, const OutputOptions& options) {
  return open_output(out, path, options, false);
}

bool output_open_at(OutputFile* out, int dir, const char* name, const OutputOptions& options) {
  return open_output_at(out, dir, name, options);
}

bool output_open_temporary(OutputFile* out, const char* path, const OutputOptions& options) {
  OutputOptions user_named = options;
  user_named.naming = OUTPUT_USER_NAMED;
  return open_output(out, path, user_named, true);
}

bool output_commit(OutputFile* out) {
  if (out->method == OUTPUT_CLOSED) return true;
  if (out->method == OUTPUT_DIRECT) {
    const bool flushed = std::fflush(out->stream) == 0 && std::ferror(out->stream) == 0;
    const int saved = errno;
    const bool closed = std::fclose(out->stream) == 0;
    close_record(out);
    if (!flushed) errno = saved != 0 ? saved : EIO;
    return flushed && closed;
  }
  bool done = std::fflush(out->stream) == 0;
  if (done && std::ferror(out->stream) != 0) {
    errno = EIO;
    done = false;
  }
  if (done && out->method == OUTPUT_RENAME && out->mode >= 0) {
    // Group bits only for the input's own group: a file made in a
    // set-group-ID directory, or by another group, would open the text to
    // people who could not read the input.
    mode_t mode = static_cast<mode_t>(out->mode) & 0777;
    struct stat made;
    if (out->group >= 0 && fstat(fileno(out->stream), &made) == 0 && made.st_gid != static_cast<gid_t>(out->group))
      mode &= ~static_cast<mode_t>(070);
    done = fchmod(fileno(out->stream), mode) == 0;
  }
  // A named file's slot changes with it, and a staged copy is not cut
  // short by them; an anonymous file blocks them only where it is put in
  // place through a hidden name.
  CleanupBlock signals;
  if (out->slot != nullptr || out->method == OUTPUT_STAGED) signals.block();
  // The stream is closed first, so that a failing close fails the commit;
  // a descriptor of its own keeps the file for the link or the copy.
  const int fd = done ? fcntl(fileno(out->stream), F_DUPFD_CLOEXEC, 0) : -1;
  int error = fd < 0 ? errno : 0;
  if (std::fclose(out->stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  done = done && error == 0;
  if (done && out->method == OUTPUT_STAGED)
    done = copy_in(out, fd);
  else if (done && out->temp_path.empty())
    done = put_anonymous_in_place(fd, out->dir, out->path, out->no_clobber, out->existed, &signals);
  else if (done)
    done = out->no_clobber ? put_in_place_no_clobber(out->dir, out->temp_path, out->path)
                           : put_in_place(out->dir, out->temp_path, out->path);
  if (!done && error == 0) error = errno;
  if (fd >= 0) close(fd);
  // A renamed file has left its temporary name; a staging file goes.
  free_slot(out->slot, !done || out->method == OUTPUT_STAGED);
  close_record(out);
  errno = error;
  return done;
}

void output_abandon(OutputFile* out) {
  if (out->method == OUTPUT_CLOSED) return;
  const int saved = errno;
  {
    CleanupBlock signals;
    if (out->slot != nullptr) signals.block();
    std::fclose(out->stream);
    free_slot(out->slot, true);
  }
  close_record(out);
  errno = saved;
}

void output_remove_pending() {
  ++handlers;
  const pid_t self = getpid();
  for_each_slot([self](PendingSlot& slot) {
    if (slot.used == USED && slot.owner == self) unlinkat(slot.dir, slot.path, 0);
  });
  --handlers;
}

int open_scratch_file() {
  std::string temp_path;
  PendingSlot* slot = nullptr;
  CleanupBlock signals;
  const int fd = create_temporary(AT_FDCWD, scratch_directory(), 0600, true, &temp_path, &slot, &signals);
  // A named one is unlinked at once: it lives as long as its descriptor.
  free_slot(slot, true);
  return fd;
}

bool is_temporary_name(const char* name) {
  const size_t prefix = sizeof TEMPORARY_PREFIX - 1;
  const size_t suffix = sizeof TEMPORARY_SUFFIX - 1;
  const size_t length = std::strlen(name);
  if (length <= prefix + suffix || std::strncmp(name, TEMPORARY_PREFIX, prefix) != 0 ||
      std::strcmp(name + length - suffix, TEMPORARY_SUFFIX) != 0)
    return false;
  // PID-N: two runs of digits joined by one dash.
  const std::string middle(name + prefix, length - prefix - suffix);
  const size_t dash = middle.find('-');
  const auto digits = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
  };
  return dash != std::string::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

int input_mode(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? input_mode(info) : -1;
}

int input_mode(const struct stat& info) {
  return S_ISREG(info.st_mode) ? static_cast<int>(info.st_mode & 0777) : -1;
}

int input_group(const struct stat& info) {
  return S_ISREG(info.st_mode) ? static_cast<int>(info.st_gid) : -1;
}

bool same_file(const char* a, const char* b) {
  struct stat first;
  struct stat second;
  return stat(a, &first) == 0 && stat(b, &second) == 0 && same_inode(first, second);
}

bool same_file(int fd, const char* name) {
  struct stat first;
  struct stat second;
  return fstat(fd, &first) == 0 && stat(name, &second) == 0 && same_inode(first, second);
}

bool input_is_output(const char* input, const char* output, int input_dir, int output_dir) {
  struct stat in;
  struct stat out;
  if (!stat_input(input, &in, input_dir) || !S_ISREG(in.st_mode)) return false;
  const bool reached = output == nullptr ? fstat(STDOUT_FILENO, &out) == 0 : fstatat(output_dir, output, &out, 0) == 0;
  return reached && same_inode(in, out);
}

std::string file_identity(const char* name, int dir) {
  std::string target;
  struct stat info;
  bool exists = false;
  if (!resolve_links(name, &target, &info, &exists, dir)) return "";
  const auto key = [](const struct stat& at) { return std::to_string(at.st_dev) + ":" + std::to_string(at.st_ino); };
  // The target is no link: what lstat said of it is what stat would say.
  if (exists) return key(info);
  const std::string directory = directory_part(target);
  if (fstatat(dir, directory.empty() ? "." : directory.c_str(), &info, 0) != 0) return "";
  return key(info) + "/" + name_part(target);
}

bool same_output(const char* a, const char* b) {
  const std::string first = file_identity(a);
  return !first.empty() && first == file_identity(b);
}
