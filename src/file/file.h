// The file layer: helpers shared by the file-level operations and the programs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Opens a file for binary reading. A directory is refused like a missing
// file: it opens on POSIX systems but cannot be read as data.
FILE* open_input_file(const char* name);

// The length of an open file, found by seeking to its end, with the
// position put back at the start; -1 when the file cannot seek.
long file_length(FILE* file);

// Reads what is left of the open file `fd` into `bytes` (replacing what it
// held), but never more than `max_size` bytes: a regular file is refused by
// its length before anything is read, and read in one read where it keeps
// its length; anything else is read up to max_size + 1 bytes. Returns
// false when it cannot be read (errno tells why; EISDIR for a directory),
// cannot be held in memory (ENOMEM) or is larger than max_size (EFBIG).
// `mode`, unless null, receives what input_mode says of it; `info`, unless
// null, is what fstat said of it.
bool read_bounded(int fd, uint64_t max_size, std::vector<uint8_t>* bytes, int* mode = nullptr,
                  const struct stat* info = nullptr);

// flock(fd, operation), again where a signal interrupts it. A file system
// that keeps no locks (ENOLCK, EOPNOTSUPP) counts as success: the caller
// goes on unlocked. False with errno set otherwise.
bool lock_file(int fd, int operation);

// Writes all `size` bytes at `offset` of `fd`; false with errno set (EIO
// for a write that takes nothing) when it cannot.
bool write_all_at(int fd, uint64_t offset, const void* data, size_t size);

// Flushes and closes standard output, as the last thing a program does, and
// tells whether everything written to it arrived: false when an earlier
// write failed, bytes are still pending or the close fails (errno tells why,
// 0 when the cause is no longer known). A standard output that was closed
// before the program started counts as success when nothing was written.
bool close_standard_output();

// Output files that are whole or absent: every file a program creates goes
// through this layer.
//
// output_open(out, path, options) prepares `path` for writing and gives the
// caller `out->stream`. A regular destination (or a missing one) is written
// to a new temporary file in the destination's directory: an anonymous one
// (O_TMPFILE) where the file system has them, so that a killed process
// leaves nothing, otherwise a uniquely named hidden one. output_commit
// links or renames it over the destination once everything is written, so
// the destination shows its old content or the complete new file, never a
// part. output_abandon (or a failed commit) drops the temporary file and
// leaves the destination as it was. The stream can be read back
// (fseek/rewind, then fread) before the commit, except where the method is
// OUTPUT_DIRECT.
//
// - OUTPUT_USER_NAMED: a symbolic link is followed; the link stays and its
//   final target receives the new file. A destination that exists and is not
//   a regular file (a device such as /dev/full, a FIFO) is written directly;
//   the file this process's standard output or error is open on (by any
//   name, /dev/stdout for one) is written through that stream's own open
//   file, at its offset and never truncated. A directory fails with EISDIR.
// - OUTPUT_FIXED_NAME (the names a program always uses): the name is never
//   followed; a link, FIFO or file there is replaced by the new regular file
//   at commit and never opened. A directory fails with EISDIR.
// - An existing regular destination the caller may not write fails with
//   EACCES, as opening it would (unless options.replace_any, where it is
//   replaced by rename if the directory allows). Permission bits, never
//   beyond 0777: options.mode where it is
//   given (an input's, from input_mode), otherwise a replaced file keeps its
//   own and a new one gets those of a plain create (0666 less the umask).
// - Where the directory cannot take a new file (EACCES, EPERM, EROFS) but the
//   existing regular destination is writable (OUTPUT_STAGED), the output is
//   staged in a temporary file under TMPDIR (else /tmp) and copied into the
//   destination at commit; only that copy changes the destination. If the
//   copy fails, the old content is gone: output_commit sets `lost`. Such a
//   file keeps its inode; options.mode can only narrow its bits, and where
//   that is not allowed the open fails with EPERM.
// - options.no_clobber: a name where a file or link lies fails with EEXIST,
//   at the open and again, atomically, at the commit, so that of two runs
//   racing for one new name one fails (linkat of the anonymous file, else
//   renameat2 RENAME_NOREPLACE, else link then unlink; only where the file
//   system has none of these is it a check followed by a rename). Devices,
//   FIFOs and sockets are written as without it.
//
// output_open and output_commit return false with errno set on failure. A failed
// output_open creates nothing. After output_commit or output_abandon the
// record is closed (stream null) and both are no-ops on a closed record.
//
// Outputs may be opened, written and committed on several threads at once,
// any number of them. While a named temporary file is pending, SIGINT,
// SIGTERM and SIGHUP remove it before the process ends with the signal's
// usual status, and exit() removes it as an abandoned output; SIGXFSZ is
// ignored, so a write past the file size limit fails with EFBIG and takes
// the failure path. The handlers are installed at the first output_open, for
// each signal still at its default disposition. The process must not change
// its working directory while relative outputs are pending.
enum OutputNaming {
  OUTPUT_USER_NAMED,  // a name the user gave: links are followed
  OUTPUT_FIXED_NAME,  // a name the program always uses: never followed
};

enum OutputMethod {
  OUTPUT_CLOSED,  // not open, or already committed or abandoned
  OUTPUT_RENAME,  // temporary file beside the destination, put in its place at commit
  OUTPUT_STAGED,  // temporary file under TMPDIR, copied into the existing file at commit
  OUTPUT_DIRECT,  // a device, FIFO or standard stream, written as it is
};

struct OutputOptions {
  OutputNaming naming = OUTPUT_USER_NAMED;
  bool no_clobber = false;  // never replace a file or link that lies at the name
  int mode = -1;            // permission bits of the output (0777 at most), -1: as said above
  int group = -1;           // the input's group: other groups get no group bits; -1: any
  bool anonymous = true;    // false: a named temporary file even where an anonymous one could be had
  // Replace a regular destination by rename whatever its own bits, as mv
  // does, rather than refuse one the caller may not write.
  bool replace_any = false;
};

struct PendingSlot;  // the output's entry in the table the signal handler reads

struct OutputFile {
  FILE* stream = nullptr;   // where the caller writes
  OutputMethod method = OUTPUT_CLOSED;
  int dir = AT_FDCWD;       // or the directory `path` and `temp_path` are relative to (owned)
  std::string path;         // the file that receives the output (a link's target)
  std::string temp_path;    // the named temporary file; empty while it is anonymous
  int mode = -1;            // permission bits given at commit (may be set until then), -1 to keep the create's
  int group = -1;           // the input's group, for the group bits
  bool no_clobber = false;
  bool existed = false;     // a file lay at `path` at the open
  bool follow = false;      // OUTPUT_STAGED: `path` is opened through links (/proc/self/fd/N)
  bool lost = false;        // a failed commit emptied the old destination
  PendingSlot* slot = nullptr;
  char* buffer = nullptr;   // the stream's buffer (malloc'd), while it is open
};

bool output_open(OutputFile* out, const char* path, const OutputOptions& options);
inline bool output_open(OutputFile* out, const char* path, OutputNaming naming) {
  OutputOptions options;
  options.naming = naming;
  return output_open(out, path, options);
}
// An output at a name the program derived (from a tree, a list or an
// input's name), made in the open directory `dir` and put in place there
// relative to it, so that nothing on the way is looked up by name again.
// The name (one component) is never followed or opened: a link or regular
// file there is replaced itself, by rename, whatever its bits (EEXIST with
// no_clobber); anything else there fails with ENXIO, a directory with
// EISDIR. Never written directly, never staged. The record keeps its own
// descriptor of `dir` until the commit or abandon.
bool output_open_at(OutputFile* out, int dir, const char* name, const OutputOptions& options);

// As output_open with OUTPUT_USER_NAMED, but only where the output goes to
// a temporary file, so that it can be written at any offset and the
// destination is not changed before the commit: where it would be written
// directly it opens nothing and fails with ENOTSUP.
bool output_open_temporary(OutputFile* out, const char* path, const OutputOptions& options = {});

// Flushes, checks for write errors, closes and puts the file in place. On
// failure the temporary file is dropped; a device is never removed.
bool output_commit(OutputFile* out);

// Closes and drops the temporary file; the destination keeps its old
// content. A directly written file is only closed.
void output_abandon(OutputFile* out);

// True for the name (one component) of a named temporary file of this
// layer, such as a killed run leaves: walks and lists never take one.
bool is_temporary_name(const char* name);

// Removes every pending named temporary file. Async-signal-safe: for a
// program's own signal handler.
void output_remove_pending();

// An anonymous read-write file under TMPDIR (else /tmp), readable by its
// owner alone; -1 with errno set when none can be made.
int open_scratch_file();

// The permission bits an output made from the open input `fd` gets: those
// of the input where it is a regular file, less set-user-ID, set-group-ID
// and sticky, -1 (the default) otherwise.
int input_mode(int fd);
int input_mode(const struct stat& info);  // the same, from what fstat said of it
// The group of a regular input (for OutputOptions::group), else -1.
int input_group(const struct stat& info);

// True when both names lead (through links) to the same file: the same
// device and inode. Used to refuse a destination that is the source itself,
// by name, hard link or symbolic link. False when either cannot be reached.
bool same_file(const char* a, const char* b);
bool same_file(int fd, const char* name);

// True when the input `input` ("-": standard input) is the regular file
// that the output `output` (null: standard output) would write,
// whatever either is called: the output would damage its own input.
// Relative names are taken in `input_dir` and `output_dir`.
bool input_is_output(const char* input, const char* output, int input_dir = AT_FDCWD, int output_dir = AT_FDCWD);

// What a name leads to, however spelled, as a key to compare: the device
// and inode of an existing file (through links), or of the directory of a
// missing one with its name; empty when neither can be reached. An input
// and an output with one key are one file; so are two outputs. A relative
// name is taken in the directory `dir`.
std::string file_identity(const char* name, int dir = AT_FDCWD);

// True when two output names lead to one file (equal, non-empty keys).
bool same_output(const char* a, const char* b);
