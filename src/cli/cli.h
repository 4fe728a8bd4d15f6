// Process-wide settings of the command-line front end and the helpers that
// the file-level operations of the codec and the document writer share.
#pragma once

#include <cstdint>

// Fixed when a program is built (CMake cache variable QTDPACK_TRACE_LEVEL):
// 0 prints no progress marks, 1 the progress lines, 2 adds the code-by-code
// trace, 3 prints the bit-by-bit trace instead of it.
extern const int trace_level;

// Byte counts handed from the compressor (or the CT path) to write_document.
// They are 64-bit so that a source of 4 GiB or more cannot wrap unnoticed.
extern uint64_t payload_size;
extern uint64_t unpacked_size;

// The intermediate code-stream file, always in the working directory.
inline constexpr char TEMP_FILE_NAME[] = "$$$$$$$$.TMP";
inline constexpr int TEMP_FILE_NAME_BUFFER_SIZE = 128;

// Prints "message number" as a line and ends the process with status 1;
// exit() flushes the console and every open stream.
[[noreturn]] void fatal_stop(const char* message, int number);

// The qtdpack entry: runs one path and returns the process exit status.
int run_qtdpack(int argc, char** argv);

// The qtdcat entry: reads a document back; returns the exit status.
int run_qtdcat(int argc, char** argv);
