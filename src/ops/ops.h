// The file-level operations of qtdpack: each prints its progress and error
// lines on standard output and returns the run's exit status: 0, STOP_STATUS
// after a stop line, or -1 after a document step's message. Every thread
// they start is joined and every output they leave unfinished is dropped
// before they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "document/document.h"

// What one run of the operations is given and hands from step to step.
struct RunContext {
  // 0 prints no progress marks, 1 the progress lines, 2 adds the
  // code-by-code trace, 3 prints the bit-by-bit trace instead of it.
  int trace_level = 1;
  // Byte counts handed from the compressor (or the CT step) to the
  // document step; 64-bit so that a source of 4 GiB or more cannot wrap.
  uint64_t payload_size = 0;
  uint64_t unpacked_size = 0;
  // The permission bits of what the run makes from its source (the
  // source's own), -1 for the default.
  int output_mode = -1;
};

// The codec's trace at `level` (as RunContext::trace_level), printed on
// `out` as qtdpack's console shows it.
LzwTrace printed_trace(int level, FILE* out);

// The intermediate code-stream file, always in the working directory.
inline constexpr char TEMP_FILE_NAME[] = "$$$$$$$$.TMP";
inline constexpr int TEMP_FILE_NAME_BUFFER_SIZE = 128;
// The stream file moves in pieces of this size, one console line each.
inline constexpr size_t IO_CHUNK_SIZE = 50000;

// The status of a run that stopped with a stop line.
inline constexpr int STOP_STATUS = 1;

// Prints the stop line "message number" and returns STOP_STATUS. The number
// is a count or a code, printed from its 64-bit value.
int report_stop(const char* message, uint64_t number);

// Says on standard error that a failed commit of `path` emptied the old
// file, with the reason `error`; nothing when `lost` is false.
void report_lost(bool lost, const char* path, int error);

// qtdpack C: compresses the file `source` into the stream file `stream` (a
// fixed name: never followed), printing the progress lines, then wraps that
// stream into `document` as write_document does; where it can, the
// document is written while the coder runs. Both outputs get the source's
// permission bits.
int compress_to_document(RunContext* run, const char* source, const char* stream, const char* document);

// qtdpack CT: measures the file `source` by reading it and wraps it, as it
// is, into `document`, which gets its permission bits. A source that is not
// a regular file with a length (a pipe, /proc/cpuinfo) is read whole into a
// scratch file under TMPDIR first.
int wrap_text(RunContext* run, const char* source, const char* document);

// Decodes the stream file `source` into `destination`, which gets the
// stream file's permission bits.
int decompress_file(const RunContext& run, const char* source, const char* destination);

// Wraps the first run.payload_size bytes of `source` into `destination`.
// Every file these operations create is whole or absent.
int write_document(const RunContext& run, const char* source, const char* destination, StorageMode mode);

// Writes "DUMMY.QTD" in the working directory and dumps it in hexadecimal.
// Returns 0, or -1 when the file cannot be written.
int write_demo_document();
