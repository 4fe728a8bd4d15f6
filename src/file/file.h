// The file layer: helpers shared by the file-level operations and the programs.
#pragma once

#include <cstdint>
#include <cstdio>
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
