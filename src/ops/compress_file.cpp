// compress_file and compress_to_document: the text file through the encoder
// into the stream file, written in pieces with a line for each, and on into
// the document.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <vector>

#include "document/document.h"
#include "file/file.h"
#include "lzw/lzw.h"
#include "ops/output_ahead.h"
#include "ops/ops.h"

namespace {

// The stop line of a run that memory failed.
constexpr char NO_MEMORY[] = "DESTINATION memory cannot be allocated";

// The stream's settled bytes on their way to the files: the stream file's
// whole pieces and, when there is one, the document written ahead; called
// by code_text in order from one thread. The console lines of the pieces
// are printed once the coding is done, in the order they always had.
struct StreamWriter {
  FILE* file = nullptr;
  OutputAhead* document = nullptr;
  uint64_t pieces = 0;         // whole pieces written
  bool failed = false;         // the first piece that could not be written ends the writing
  std::vector<uint8_t> carry;  // bytes after the last whole piece; room made before the run
};

// Writes `count` whole pieces in one call (one large write costs the
// kernel half of what a write a piece does); a piece not written whole
// ends the writing, as its own write would have.
void write_pieces(StreamWriter* writer, const uint8_t* pieces, size_t count) {
  if (writer->failed || count == 0) return;
  const size_t written = std::fwrite(pieces, IO_CHUNK_SIZE, count, writer->file);
  writer->pieces += written;
  if (written != count) writer->failed = true;
}

bool write_stream(void* context, const uint8_t* data, size_t size) {
  auto* writer = static_cast<StreamWriter*>(context);
  if (writer->document != nullptr) place_ahead(writer->document, data, size);
  std::vector<uint8_t>& carry = writer->carry;
  if (!carry.empty()) {
    const size_t take = std::min(size, IO_CHUNK_SIZE - carry.size());
    carry.insert(carry.end(), data, data + take);
    data += take;
    size -= take;
    if (carry.size() < IO_CHUNK_SIZE) return !writer->failed;
    write_pieces(writer, carry.data(), 1);
    carry.clear();
  }
  const size_t whole = size / IO_CHUNK_SIZE;
  write_pieces(writer, data, whole);
  data += whole * IO_CHUNK_SIZE;
  size -= whole * IO_CHUNK_SIZE;
  carry.assign(data, data + size);
  return !writer->failed;
}

// The source, read straight from its descriptor a whole block at a time:
// a short block is its end (a terminal gives no more after it). A source
// that may block (a pipe, a terminal) is read only once poll says it is
// ready or the coder has stopped the run, so that an early stop never
// waits for a source that does not end.
struct SourceReader {
  int fd = -1;
  int wake[2] = {-1, -1};  // written to stop a read that waits for a source that may block
  bool ended = false;
  bool failed = false;     // a read failed; the text ends there
  ~SourceReader() {
    for (const int end : wake)
      if (end >= 0) close(end);
  }
};

// Waits until the source has bytes or its end, or the run stops: false
// when it stops.
bool wait_for_source(const SourceReader* reader) {
  if (reader->wake[0] < 0) return true;
  pollfd fds[2] = {{reader->fd, POLLIN, 0}, {reader->wake[0], POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read itself tells
    return (fds[1].revents & POLLIN) == 0;
  }
}

// A whole block, or less at the end of the source, on an error or when the
// run stops; the bytes before a read error are coded, then it stops the run.
ptrdiff_t read_source(void* context, uint8_t* block, size_t capacity) {
  auto* reader = static_cast<SourceReader*>(context);
  if (reader->ended) return reader->failed ? -1 : 0;
  size_t got = 0;
  while (got < capacity) {
    if (!wait_for_source(reader)) break;
    const ssize_t n = read(reader->fd, block + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) reader->failed = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  reader->ended = got < capacity;
  return got == 0 && reader->failed ? -1 : static_cast<ptrdiff_t>(got);
}

void interrupt_source(void* context) {
  const auto* reader = static_cast<const SourceReader*>(context);
  if (reader->wake[1] >= 0 && write(reader->wake[1], "x", 1) < 0) {
    // The pipe is empty and open: the write cannot fail.
  }
}

// The source read ahead on a thread where the process may use more than
// one CPU: a source that may block gets a wake-up pipe first, or no thread.
bool threads_for(SourceReader* reader) {
  if (lzw_available_threads() <= 1) return false;
  struct stat info;
  const bool may_block = fstat(reader->fd, &info) != 0 || !S_ISREG(info.st_mode);
  return !may_block || pipe2(reader->wake, O_CLOEXEC) == 0;
}

// Everything a compression holds, released by its owner on every path: the
// stream file dropped unless it was committed.
struct Compression {
  FILE* source = nullptr;
  LzwEncoder* encoder = nullptr;
  OutputFile output;
  StreamWriter writer;
  SourceReader reader;

  ~Compression() {
    output_abandon(&output);
    lzw_encoder_destroy(encoder);
    if (source != nullptr) std::fclose(source);
  }
};

// Codes the whole source into the stream file. Returns 0, or the stop
// line's status; a stream file that could not be written is reported by
// the caller, after the lines of the pieces that were.
int code_source(Compression* run, CodingResult* result) {
  CodingOptions options;
  options.threads = threads_for(&run->reader);
  *result = code_text(STORAGE_MODES[MODE_LZW].encoder, run->encoder, {read_source, interrupt_source, &run->reader},
                      {write_stream, &run->writer}, options);
  switch (result->status) {
    case CODED:
    case CODING_OUTPUT_FAILED: return 0;
    case CODING_INPUT_FAILED: return report_stop("SOURCE read error", 0);
    case CODING_TOO_LARGE: return report_stop("SOURCE too large for a document", 0);
    case CODING_NO_MEMORY: break;
  }
  return report_stop(NO_MEMORY, 0);
}

}  // namespace

int compress_file(RunContext* context, const char* source_name, const char* destination_name, OutputAhead* document,
                  int* payload) {
  Compression run;
  run.encoder = lzw_encoder_create(printed_trace(context->trace_level, stdout));
  if (run.encoder == nullptr) return report_stop("MEMORY ERROR", FIRST_FREE_CODE);
  std::printf("\nCompesss [%s] to [%s] \n", source_name, destination_name);
  run.source = open_input_file(source_name);
  if (run.source == nullptr) return report_stop("SOURCE open error", 0);
  const long measured = file_length(run.source);
  context->unpacked_size = static_cast<uint64_t>(measured < 0 ? 0 : measured);
  if (context->trace_level != 0) std::printf("READ %6" PRIu64 " BYTES\n", context->unpacked_size);
  // The stream file is never the source; whatever else lies at its fixed
  // name (a link, a FIFO) is replaced, never followed. It and the document
  // are no more readable than the source; the stream file stays writable
  // by its owner, so that a read-only source does not block the next run.
  context->output_mode = input_mode(fileno(run.source));
  if (document != nullptr) document->output.mode = context->output_mode;
  OutputOptions options;
  options.naming = OUTPUT_FIXED_NAME;
  options.mode = context->output_mode < 0 ? -1 : context->output_mode | S_IWUSR;
  if (same_file(fileno(run.source), destination_name) || !output_open(&run.output, destination_name, options))
    return report_stop("Cannot open dest file", 0);
  FILE* const destination = run.output.stream;
  // stdio may have read ahead while measuring: the descriptor is put back
  // at the start too (a pipe has not been read at all).
  if (measured >= 0) lseek(fileno(run.source), 0, SEEK_SET);
  // Everything the run uses is made before it starts.
  run.writer.file = destination;
  run.writer.document = document;
  run.reader.fd = fileno(run.source);
  try {
    run.writer.carry.reserve(IO_CHUNK_SIZE);
  } catch (const std::bad_alloc&) {
    return report_stop(NO_MEMORY, 0);
  }
  CodingResult coded;
  const int stopped = code_source(&run, &coded);
  if (stopped != 0) return stopped;
  context->unpacked_size = coded.text_size;
  StreamWriter& writer = run.writer;

  for (uint64_t i = 0; i < writer.pieces; ++i) std::printf("#%" PRIu64 " rv = 1 \n", i);
  if (writer.failed) {
    std::printf("#%" PRIu64 " rv = 0 \n", writer.pieces);
    return report_stop("Cannot write dest file", writer.pieces);
  }
  // The last piece, shorter than the others (and its line even when empty).
  const size_t size = writer.carry.size();
  const auto written = static_cast<unsigned>(std::fwrite(writer.carry.data(), size, 1, destination));
  std::printf("#%" PRIu64 " rv = %u \n", writer.pieces, written);
  if ((size != 0 && written != 1) || std::fflush(destination) != 0)
    return report_stop("Cannot write dest file", writer.pieces);
  context->payload_size = coded.payload_size;
  if (context->trace_level != 0) std::printf("\nWROTE %6" PRIu64 " BYTES\n", context->payload_size);
  // The document is made from this very stream, read back through a
  // descriptor of the file this run wrote, whatever other runs do to the
  // name meanwhile.
  const int kept = dup(fileno(destination));
  if (kept < 0 || !output_commit(&run.output)) {
    report_lost(run.output.lost, destination_name, errno);
    if (kept >= 0) close(kept);
    return report_stop("Cannot write dest file", writer.pieces);
  }
  *payload = kept;
  return 0;
}

int compress_to_document(RunContext* run, const char* source, const char* stream, const char* document) {
  OutputAhead ahead;
  OutputAhead* const opened = open_output_ahead(&ahead, document) ? &ahead : nullptr;
  int payload = -1;
  const int stopped = compress_file(run, source, stream, opened, &payload);
  if (stopped != 0) {
    if (opened != nullptr) output_abandon(&opened->output);
    return stopped;
  }
  return write_document_ahead(*run, {stream, payload}, document, MODE_LZW, opened);
}
