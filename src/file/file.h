// The file layer: helpers shared by the file-level operations and the programs.
#pragma once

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

// Reads a whole file, or standard input for "-", into `bytes`, but never
// more than `max_size` bytes: a regular file is refused by its length
// before anything is read; anything else is read up to max_size + 1 bytes. Returns false when the file cannot
// be opened or read (errno tells why), cannot be held in memory (ENOMEM) or
// is larger than max_size (EFBIG).
bool read_bounded(const char* name, uint64_t max_size, std::vector<uint8_t>* bytes);

// Flushes and closes standard output, as the last thing a program does, and
// tells whether everything written to it arrived: false when an earlier
// write failed, bytes are still pending or the close fails (errno tells why,
// 0 when the cause is no longer known). A standard output that was closed
// before the program started counts as success when nothing was written.
bool close_standard_output();

// Output files that are whole or absent: every file a program creates goes
// through this layer.
//
// output_open(out, path, naming) prepares `path` for writing and gives the
// caller `out->stream`. A regular destination (or a missing one) is written
// to a new, uniquely named temporary file in the destination's directory;
// output_commit renames it over the destination once everything is written
// and closed, so the destination shows its old content or the complete new
// file, never a part. output_abandon (or a failed commit) removes the
// temporary file and leaves the destination as it was. The stream can be
// read back (fseek/rewind, then fread) before the commit, except where the
// method is OUTPUT_DIRECT or the in-place file may not be read.
//
// - OUTPUT_USER_NAMED: a symbolic link is followed; the link stays and its
//   final target receives the new file. A destination that exists and is not
//   a regular file (a device such as /dev/full, a FIFO, /dev/stdout), or is
//   the file this process's standard output or error is open on, is written
//   directly. A directory fails with EISDIR.
// - OUTPUT_FIXED_NAME (the names a program always uses): the name is never
//   followed; a link, FIFO or file there is replaced by the new regular file
//   at commit and never opened. A directory fails with EISDIR.
// - An existing regular destination the caller may not write fails with
//   EACCES, as opening it would. A replaced file keeps its permission bits;
//   a new one gets those of a plain create (0666 less the umask).
// - Where the directory cannot take a new file (EACCES, EPERM, EROFS) but the
//   existing regular destination is writable, it is written in place; on
//   failure it is removed or, where the directory forbids that, emptied.
//
// output_open and output_commit return false with errno set on failure. A failed
// output_open creates nothing. After output_commit or output_abandon the
// record is closed (stream null) and both are no-ops on a closed record.
//
// Outputs may be opened, written and committed on several threads at once.
// While a temporary or in-place file is pending, SIGINT, SIGTERM and SIGHUP
// remove it before the process ends with the signal's usual status, and
// exit() removes it as an abandoned output; SIGXFSZ is ignored, so a write
// past the file size limit fails with EFBIG and takes the failure path. The
// handlers are installed at the first output_open, for each signal still at
// its default disposition. The process must not change its working
// directory while relative outputs are pending.
enum OutputNaming {
  OUTPUT_USER_NAMED,  // a name the user gave: links are followed
  OUTPUT_FIXED_NAME,  // a name the program always uses: never followed
};

enum OutputMethod {
  OUTPUT_CLOSED,    // not open, or already committed or abandoned
  OUTPUT_RENAME,    // temporary file, renamed over the destination at commit
  OUTPUT_IN_PLACE,  // the existing regular file, truncated and rewritten
  OUTPUT_DIRECT,    // a device, FIFO or standard stream, written as it is
};

struct OutputFile {
  FILE* stream = nullptr;   // where the caller writes
  OutputMethod method = OUTPUT_CLOSED;
  std::string path;         // the file that receives the output (a link's target)
  std::string temp_path;    // the temporary file (OUTPUT_RENAME only)
  int replaced_mode = -1;   // permission bits given at commit, -1 to keep the create's
  int slot = -1;            // entry in the table of pending files
};

bool output_open(OutputFile* out, const char* path, OutputNaming naming);
// As output_open with OUTPUT_USER_NAMED, but only where the output goes to
// a temporary file, so that it can be written at any offset and the
// destination is not changed before the commit: where it would be written
// directly it opens nothing and fails with ENOTSUP, and where it would be
// written in place it fails as the temporary file's creation did.
bool output_open_temporary(OutputFile* out, const char* path);

// Flushes, checks for write errors, closes and (OUTPUT_RENAME) renames. On
// failure the temporary or incomplete in-place file is removed; a device is
// never removed.
bool output_commit(OutputFile* out);

// Closes and removes the temporary or incomplete in-place file; the
// destination keeps its old content. A directly written file is only closed.
void output_abandon(OutputFile* out);

// Removes every pending temporary file (and empties an in-place file that
// cannot be removed). Async-signal-safe: for a program's own signal handler.
void output_remove_pending();

// True when both names lead (through links) to the same file: the same
// device and inode. Used to refuse a destination that is the source itself,
// by name, hard link or symbolic link. False when either cannot be reached.
bool same_file(const char* a, const char* b);
bool same_file(int fd, const char* name);
