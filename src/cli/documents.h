// What the reading programs (qtdcat and qtd) share: a document read
// and checked, its summary, its text written out, and where data goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file/file.h"
#include "qtd.h"

// Why a document could not be loaded.
enum LoadResult {
  LOADED,
  LOAD_UNREADABLE,  // the file cannot be opened or read
  LOAD_TOO_LARGE,   // the file is larger than any document can be
  LOAD_MALFORMED,   // the layout or the text is not what the writers write
  LOAD_NO_MEMORY,
};

// A document file read as its text is decoded: its own descriptor, open
// and under the load's lock until unload_document, and why a read of it
// failed (0: it came up short, cut meanwhile).
struct DocumentFile {
  int fd = -1;
  bool locked = false;
  std::atomic<int> error{0};
  ~DocumentFile();
};

struct LoadedDocument {
  std::vector<uint8_t> bytes;  // the document read whole, unless `file` is open
  int mode = -1;  // the permission bits of what is made from it: input_mode of the file
  int group = -1;  // the file's group, for the group bits of what is made from it
  qtd_document* document = nullptr;  // open when loaded
  std::string fault;  // otherwise the message after "NAME: ", e.g. "malformed: offset 295: ..."
  // Set before the load: decode the text to check it there. The commands
  // that write the text clear it and check the text as they decode it for
  // the output (write_text), so that it is decoded once.
  bool check_text = true;
  // Set before the load by the commands that write the text out: a regular
  // file of more than READ_WHOLE_MAX bytes is not read whole but opened
  // with its layout checked, and its payload read as the text is decoded.
  bool read_as_decoded = false;
  std::unique_ptr<DocumentFile> file;  // open where it was
  // Set before the load (list): open the document from its head and chunk
  // heads alone, reading a regular file at their offsets, never an LZW
  // payload, and decode nothing. `bytes` then holds nothing of a regular
  // file, and `file_size` its length. Such a document gives its info and
  // values only: its file is not read again once the load is done.
  bool head_only = false;
  uint64_t file_size = 0;
  std::shared_ptr<void> head_source;  // what it was read through
};
// Documents up to this size (1 MiB) are read whole in one read; a longer
// one's decoding starts before the rest of it is read.
inline constexpr uint64_t READ_WHOLE_MAX = 1 << 20;

// Reads the file `name` ("-": standard input), never more than the largest
// document, opens it with its layout checked and, where check_text, decodes
// its text to check it too (head_only: see there). A regular file is read under a shared lock
// (flock), so that a document that qtd set is changing is read before or
// after the change, never in the middle of it; one read as it is decoded
// keeps the lock until unload_document.
LoadResult load_document(const char* name, LoadedDocument* loaded);
// The same from the open file `fd` (kept open), under the same lock; with
// `info`, what fstat said of it.
LoadResult load_document(int fd, LoadedDocument* loaded);
LoadResult load_document(int fd, LoadedDocument* loaded, const struct stat& info);
// The same from the open file `fd`, read from its offset to its end; the
// caller holds whatever lock it needs. `info`, unless null, is what fstat
// said of it.
LoadResult load_document_from(int fd, LoadedDocument* loaded, const struct stat* info = nullptr);
void unload_document(LoadedDocument* loaded);

// The summary that `qtdcat -i` and `qtd info` print for a sound document,
// and the two lines they print for one that is not.
void print_summary(FILE* out, const char* name, const qtd_document* document);
void print_not_well_formed(FILE* out, const char* name);

// The value a document holds for the field named `field`; "" where it
// holds none (the demonstration document).
const char* document_value(const qtd_document* document, const char* field);

// The threads the reading programs let the library decode `document` on:
// one for each DECODE_BYTES_PER_THREAD bytes of its payload, up to the CPUs
// they may use. Starting a thread costs more than a small payload takes to
// decode, so that a tree of small documents is read on one thread.
inline constexpr uint64_t DECODE_BYTES_PER_THREAD = 256 * 1024;
qtd_options decode_options(const qtd_document* document);

// The ratio both programs print: payload bytes per text byte (0 for an
// empty text).
double compression_ratio(uint64_t payload, uint64_t text);
// The same to three decimals, "-" for an empty text.
std::string ratio_text(uint64_t payload, uint64_t text);

// `text` for a terminal: each control byte (below 0x20, 0x7F, the UTF-8
// forms of U+0080 to U+009F, and each byte 0x80 to 0x9F that is not part
// of a well-formed UTF-8 character) written as \xHH, so that a name or a
// value cannot move the cursor or change the terminal, whether it takes
// UTF-8 or single bytes. For the human-readable forms only; texts and JSON
// keep their bytes.
std::string displayable(const char* text);

// The UTF-8 sequence at byte `i` of `text`: its length and whether it is
// well formed. A byte that starts none, or a sequence broken or cut short,
// is not; its length is then that of the bytes that seemed to belong to
// it, at least 1.
struct Utf8Sequence {
  size_t length;
  bool good;
};
Utf8Sequence utf8_sequence(std::string_view text, size_t i);

// What became of a text decoded for an output.
enum TextResult {
  TEXT_WRITTEN,
  TEXT_MALFORMED,    // the payload is at fault: loaded->fault says how
  TEXT_NO_MEMORY,    // loaded->fault is "out of memory"
  TEXT_UNREADABLE,   // the rest of a document read as it is decoded could not be read: loaded->fault says why
  TEXT_UNWRITTEN,    // a write failed, errno tells why (0 when unknown)
};
// Whether the document, not the output, stopped the text: loaded->fault
// says why.
inline bool document_fault(TextResult result) { return result != TEXT_WRITTEN && result != TEXT_UNWRITTEN; }
// The fault of a document_fault result as a LoadResult.
inline LoadResult load_result(TextResult result) {
  return result == TEXT_NO_MEMORY ? LOAD_NO_MEMORY : result == TEXT_UNREADABLE ? LOAD_UNREADABLE : LOAD_MALFORMED;
}

// Decodes the text of the open document once, handing it to `write` as it
// comes: a fault of the payload is found on the way, after some of the
// text may have been handed over (the caller drops an output file then);
// TEXT_UNWRITTEN where `write` refused a piece.
TextResult decode_to(LoadedDocument* loaded, qtd_write_fn write, void* context);
// decode_to the stream `out`; errno tells why a write failed.
TextResult write_text(LoadedDocument* loaded, FILE* out);
// Writes the text to `out`: `held` where hold_text holds it, otherwise
// decoded on the way (write_text). errno tells why a write failed.
TextResult put_text(LoadedDocument* loaded, const std::string* held, FILE* out);

// Texts up to this size (1 MiB) are decoded whole into memory before any of their
// bytes go to standard output, so that nothing of a malformed one is
// written there; a longer one is written as it is decoded.
inline constexpr uint64_t HELD_TEXT_MAX = 1 << 20;
// Decodes the text of the open document into `text` where its SIZEUNPACK
// is at most HELD_TEXT_MAX: true, with `*result` set. False, with nothing
// decoded, for a longer text.
bool hold_text(LoadedDocument* loaded, std::string* text, TextResult* result);

// Where data goes: standard output for a null name, otherwise the file
// `name`, written through the output layer whole or not at all, with the
// given options (the permission bits of what it is made from, no clobber).
struct Destination {
  bool standard = false;
  OutputFile file;
  FILE* stream = nullptr;
};
// False with errno set when the file cannot be created. A file gets the
// permission bits `mode` (an input's, from input_mode) where it is not -1.
bool destination_open(Destination* destination, const char* name, const OutputOptions& options);
inline bool destination_open(Destination* destination, const char* name, int mode = -1) {
  OutputOptions options;
  options.mode = mode;
  return destination_open(destination, name, options);
}
// The same for a name derived by the program, in the open directory `dir`
// (output_open_at: never followed).
bool destination_open_at(Destination* destination, int dir, const char* name, const OutputOptions& options);
// Flushes and, for a file, commits it; false with errno set when anything
// written did not arrive.
bool destination_commit(Destination* destination);
// ": REASON" for a failed write or commit with errno `error` (nothing for
// 0), and "; its old content is lost" where the commit emptied the file.
std::string write_failure(const Destination& destination, int error);
// Drops a file that could not be completed; standard output is left.
void destination_abandon(Destination* destination);
