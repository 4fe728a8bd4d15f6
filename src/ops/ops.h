// The file-level operations of qtdpack and the process-wide settings they
// read: each prints its progress and error lines on standard output and
// either stops the process through fatal_stop or returns -1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "document/document.h"

// Fixed when a program is built: each program that links these operations
// defines it in its own main source. 0 prints no progress marks, 1 the
// progress lines, 2 adds the code-by-code trace, 3 prints the bit-by-bit
// trace instead of it.
extern const int trace_level;

// Byte counts handed from the compressor (or the CT path) to write_document.
// They are 64-bit so that a source of 4 GiB or more cannot wrap unnoticed.
extern uint64_t payload_size;
extern uint64_t unpacked_size;

// The intermediate code-stream file, always in the working directory.
inline constexpr char TEMP_FILE_NAME[] = "$$$$$$$$.TMP";
inline constexpr int TEMP_FILE_NAME_BUFFER_SIZE = 128;
// The stream file moves in pieces of this size, one console line each.
inline constexpr size_t IO_CHUNK_SIZE = 50000;

// Prints "message number" as a line and ends the process with status 1;
// exit() flushes the console and every open stream. The number is a count
// or a code, printed from its 64-bit value.
[[noreturn]] void fatal_stop(const char* message, uint64_t number);

// qtdpack C: compresses the file `source` into the stream file `stream` (a
// fixed name: never followed), setting unpacked_size and payload_size and
// printing the progress lines, then wraps that stream into `document` as
// write_document does; where it can, the document is written while the
// coder runs. Stops the process through fatal_stop on a failure of the
// compression; otherwise returns 0, or -1 after the document's message.
int compress_to_document(const char* source, const char* stream, const char* document);

// Decodes the stream file `source` into `destination`. Stops the process
// through fatal_stop on any failure.
void decompress_file(const char* source, const char* destination);

// Wraps the first payload_size bytes of `source` into `destination`. Every
// file these operations create is whole or absent. Returns 0, or -1 after
// its message.
int write_document(const char* source, const char* destination, StorageMode mode);

// Writes "DUMMY.QTD" in the working directory and dumps it in hexadecimal.
// Returns 0, or -1 when the file cannot be written.
int write_demo_document();
