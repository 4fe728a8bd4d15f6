#include "file/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

// The files the signal handler and the exit handler remove. A slot is
// taken (RESERVED) under the table's mutex, filled, and only then marked
// USED, so a handler on any thread sees either nothing or a complete
// entry; `owner` keeps a forked child from removing its parent's files.
// Several threads may write outputs at once: only taking and freeing a
// slot holds the mutex, never the writing, closing or renaming.
constexpr int FREE = 0;
constexpr int RESERVED = 1;
constexpr int USED = 2;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
struct PendingSlot {
  std::atomic<int> used;
  pid_t owner;
  int fd;
  bool in_place;
  FILE* stream;
  char path[PATH_MAX];
};

constexpr int MAX_PENDING = 16;
PendingSlot pending[MAX_PENDING];
std::mutex table_mutex;

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int MAX_LINK_HOPS = 40;
constexpr int MAX_NAME_TRIES = 100;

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

// Removes a pending file; an in-place file in a directory that forbids the
// removal is emptied, so nothing partial is left that looks complete.
void remove_slot_file(const PendingSlot& slot) {
  if (unlink(slot.path) == 0 || !slot.in_place) return;
  if (ftruncate(slot.fd, 0) != 0) return;  // nothing more can be done
}

void on_cleanup_signal(int sig) {
  const int saved = errno;
  output_remove_pending();
  // Delivered with the default action as soon as this handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

void abandon_slot(int index);

void abandon_all_at_exit() {
  for (int i = 0; i < MAX_PENDING; ++i)
    if (pending[i].used == USED && pending[i].owner == getpid()) abandon_slot(i);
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

// A free slot of the table for `path`, or -1 with errno set when none is
// free or the path (with room for a temporary name) does not fit.
constexpr size_t TEMP_NAME_ROOM = 40;
int free_slot(const std::string& path) {
  if (path.size() + TEMP_NAME_ROOM >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const std::lock_guard<std::mutex> lock(table_mutex);
  for (int i = 0; i < MAX_PENDING; ++i) {
    if (pending[i].used == FREE) {
      pending[i].used = RESERVED;
      return i;
    }
  }
  errno = EMFILE;
  return -1;
}

// Call with the cleanup signals blocked.
void fill_slot(int index, const std::string& path, int fd, bool in_place) {
  PendingSlot& slot = pending[index];
  slot.owner = getpid();
  slot.fd = fd;
  slot.in_place = in_place;
  slot.stream = nullptr;
  path.copy(slot.path, path.size());
  slot.path[path.size()] = '\0';
  slot.used = USED;
}

// Closes the stream of a pending file; false when the close failed. An
// in-place file keeps a descriptor of its own, so that it can still be
// emptied after the stream has written out its buffer. Call with the
// cleanup signals blocked: a handler never sees a closed descriptor.
bool close_slot_stream(PendingSlot& slot) {
  if (slot.stream == nullptr) return true;
  slot.fd = slot.in_place ? dup(slot.fd) : -1;
  const bool closed = std::fclose(slot.stream) == 0;
  slot.stream = nullptr;
  return closed;
}

// Ends a slot whose stream is closed, removing its file when `remove`.
void finish_slot(PendingSlot& slot, bool remove) {
  const int saved = errno;
  if (remove) remove_slot_file(slot);
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  const std::lock_guard<std::mutex> lock(table_mutex);
  slot.used = FREE;
  errno = saved;
}

// Closes and removes a pending file; errno is kept for the caller's report.
void abandon_slot(int index) {
  const int saved = errno;
  sigset_t previous;
  block_cleanup_signals(&previous);
  close_slot_stream(pending[index]);
  finish_slot(pending[index], true);
  restore_signals(&previous);
  errno = saved;
}

std::string directory_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The final target of a chain of symbolic links at the last component of
// `path` (the path itself when it is not a link). The target need not exist.
bool resolve_links(const std::string& path, std::string* target) {
  std::string at = path;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    struct stat info;
    if (lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT) return false;
      *target = at;
      return true;
    }
    if (!S_ISLNK(info.st_mode)) {
      *target = at;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t length = readlink(at.c_str(), link, sizeof link - 1);
    if (length < 0) return false;
    const std::string next(link, static_cast<size_t>(length));
    at = !next.empty() && next[0] == '/' ? next : directory_part(at) + next;
  }
  errno = ELOOP;
  return false;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `info` is the file standard output or standard error is open on:
// /dev/stdout and its kin lead there, and the file belongs to whoever opened
// the stream, so it is written directly as a device would be.
bool is_standard_stream(const struct stat& info) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && same_inode(stream, info)) return true;
  }
  return false;
}

// Creates a new temporary file beside `destination`, exclusively and never
// through a link.
int create_temporary(const std::string& destination, mode_t mode, std::string* temp_path) {
  static std::atomic<unsigned> sequence{0};
  const std::string directory = directory_part(destination);
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  for (int attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
    const unsigned salt = static_cast<unsigned>(now.tv_nsec) ^ (++sequence * 2654435761u);
    *temp_path = directory + ".qtdpack-" + std::to_string(getpid()) + "-" + std::to_string(salt % 1000000u) + ".tmp";
    const int fd = open(temp_path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Opens the existing regular file itself, truncated, never through a link
// and never blocking on a FIFO put there meanwhile.
int open_in_place(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Gives the caller a stream on `fd`; the descriptor is closed on failure.
bool attach_stream(OutputFile* out, int fd) {
  const int access = fcntl(fd, F_GETFL) & O_ACCMODE;
  out->stream = fdopen(fd, access == O_RDWR ? "w+b" : "wb");
  if (out->stream != nullptr) return true;
  const int saved = errno;
  close(fd);
  errno = saved;
  return false;
}

bool open_direct(OutputFile* out, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || !attach_stream(out, fd)) return false;
  out->method = OUTPUT_DIRECT;
  out->path = path;
  return true;
}

// Opens the temporary file (or, where the directory refuses one, the
// existing file in place) and enters it in the pending table.
bool open_pending(OutputFile* out, const std::string& path, const struct stat* existing, bool in_place_allowed) {
  const bool regular = existing != nullptr && S_ISREG(existing->st_mode);
  if (regular && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
  const int slot = free_slot(path);
  if (slot < 0) return false;
  pending[slot].fd = -1;
  // Created no wider than the file it replaces; the exact bits are set at commit.
  const mode_t old_mode = regular ? existing->st_mode & 0777 : 0666;
  sigset_t previous;
  block_cleanup_signals(&previous);
  std::string temp_path;
  bool in_place = false;
  int fd = create_temporary(path, old_mode, &temp_path);
  if (fd < 0 && in_place_allowed && regular && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd = open_in_place(path);
    in_place = true;
  }
  if (fd >= 0) {
    fill_slot(slot, in_place ? path : temp_path, fd, in_place);
    if (attach_stream(out, fd)) {
      pending[slot].stream = out->stream;
    } else {
      pending[slot].fd = -1;  // closed by attach_stream
      finish_slot(pending[slot], !in_place);
      fd = -1;
    }
  } else {
    finish_slot(pending[slot], false);  // nothing was created: the slot is free again
  }
  restore_signals(&previous);
  if (fd < 0) return false;
  out->method = in_place ? OUTPUT_IN_PLACE : OUTPUT_RENAME;
  out->path = path;
  out->temp_path = in_place ? std::string() : temp_path;
  out->replaced_mode = regular && !in_place ? static_cast<int>(old_mode) : -1;
  out->slot = slot;
  return true;
}

// Renames the finished temporary file over the destination. An existing
// destination is swapped with it (the old file then lies at the temporary
// name, which the caller's cleanup removes): a plain rename over a file
// makes some file systems write the new file out at once, which costs a
// large output more than its writing.
bool put_in_place(const std::string& temp_path, const std::string& path) {
#ifdef RENAME_EXCHANGE
  if (renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    unlink(temp_path.c_str());
    return true;
  }
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return false;
#endif
  return rename(temp_path.c_str(), path.c_str()) == 0;
}

void close_record(OutputFile* out) {
  out->stream = nullptr;
  out->method = OUTPUT_CLOSED;
  out->slot = -1;
}

}  // namespace

namespace {

// `ahead`: only a temporary file will do, neither a direct nor an in-place
// output, which would change the destination before the commit.
bool open_output(OutputFile* out, const char* path, OutputNaming naming, bool ahead) {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  *out = OutputFile();
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  struct stat info;
  const bool exists = (naming == OUTPUT_FIXED_NAME ? lstat(path, &info) : stat(path, &info)) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (naming == OUTPUT_FIXED_NAME) return open_pending(out, path, exists ? &info : nullptr, !ahead);

  const auto direct = [&] {
    if (!ahead) return open_direct(out, path);
    errno = ENOTSUP;
    return false;
  };
  if (exists && (!S_ISREG(info.st_mode) || is_standard_stream(info))) return direct();
  std::string target;
  if (!resolve_links(path, &target)) return false;
  if (exists) {
    // A link the kernel resolves in its own way (/proc/self/fd/N) names a
    // file that the link text does not: write through the name itself.
    struct stat resolved;
    if (stat(target.c_str(), &resolved) != 0 || !same_inode(resolved, info)) return direct();
  }
  return open_pending(out, target, exists ? &info : nullptr, !ahead);
}

}  // namespace

bool output_open(OutputFile* out, const char* path, OutputNaming naming) {
  return open_output(out, path, naming, false);
}

bool output_open_temporary(OutputFile* out, const char* path) {
  return open_output(out, path, OUTPUT_USER_NAMED, true);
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
  const int slot = out->slot;
  bool done = std::fflush(out->stream) == 0;
  if (done && std::ferror(out->stream) != 0) {
    errno = EIO;
    done = false;
  }
  if (done && out->replaced_mode >= 0) done = fchmod(fileno(out->stream), static_cast<mode_t>(out->replaced_mode)) == 0;
  if (!done) {
    abandon_slot(slot);
    close_record(out);
    return false;
  }
  sigset_t previous;
  block_cleanup_signals(&previous);
  done = close_slot_stream(pending[slot]);
  if (done && out->method == OUTPUT_RENAME) done = put_in_place(out->temp_path, out->path);
  finish_slot(pending[slot], !done);
  restore_signals(&previous);
  close_record(out);
  return done;
}

void output_abandon(OutputFile* out) {
  if (out->method == OUTPUT_CLOSED) return;
  if (out->method == OUTPUT_DIRECT) {
    const int saved = errno;
    std::fclose(out->stream);
    errno = saved;
  } else {
    abandon_slot(out->slot);
  }
  close_record(out);
}

void output_remove_pending() {
  const pid_t self = getpid();
  for (int i = 0; i < MAX_PENDING; ++i)
    if (pending[i].used == USED && pending[i].owner == self) remove_slot_file(pending[i]);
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
