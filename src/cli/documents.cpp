#include "cli/documents.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "file/file.h"

namespace {

// A stream written by the text's writer, and why a write to it failed.
struct TextStream {
  FILE* file;
  int error;
};

int write_to_stream(void* context, const void* data, size_t size) {
  auto* out = static_cast<TextStream*>(context);
  if (std::fwrite(data, 1, size, out->file) == size) return 1;
  // errno is taken at once, before another call can change it. EIO stands in for a missing reason,
  // because an error of 0 would read as "no write failed".
  out->error = errno != 0 ? errno : EIO;
  return 0;
}

LoadResult fail(LoadedDocument* loaded, LoadResult result, const std::string& fault) {
  qtd_document_free(loaded->document);
  loaded->document = nullptr;
  loaded->file.reset();
  loaded->fault = fault;
  return result;
}

// A file that cannot be opened or read, with errno `error`.
LoadResult unreadable(LoadedDocument* loaded, int error) {
  const LoadResult result = error == ENOMEM ? LOAD_NO_MEMORY : LOAD_UNREADABLE;
  return fail(loaded, result, std::string("cannot read: ") + (error != 0 ? std::strerror(error) : "not a file"));
}

// A file that could not be read whole, with errno set by the read:
// EFBIG, more than a document can be, or why it could not be read.
LoadResult not_read(LoadedDocument* loaded) {
  if (errno == EFBIG) return fail(loaded, LOAD_TOO_LARGE, "not a document: larger than any document");
  return unreadable(loaded, errno);
}

// The document file as the library reads it, from several threads at once.
ptrdiff_t read_file_at(void* context, uint64_t offset, void* buffer, size_t size) {
  auto* file = static_cast<DocumentFile*>(context);
  for (;;) {
    const ssize_t got = pread(file->fd, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) {
      file->error = errno;
      return -1;
    }
  }
}

// Why the rest of a document read as it is decoded could not be had.
std::string read_failure(const LoadedDocument& loaded) {
  const int error = loaded.file != nullptr ? loaded.file->error.load() : 0;
  return std::string("cannot read: ") + (error != 0 ? std::strerror(error) : "the file was cut short while it was read");
}

// Opens the regular file `fd` of `size` bytes to be read as its text is
// decoded: the layout checked from the bytes around the payload, the
// payload left in the file. False, with nothing done, for a file longer
// than its length said (/proc's, or one growing), which is read whole.
bool open_as_decoded(int fd, uint64_t size, LoadedDocument* loaded, LoadResult* result) {
  uint8_t past;
  if (pread(fd, &past, 1, static_cast<off_t>(size)) != 0) return false;
  loaded->file = std::make_unique<DocumentFile>();
  loaded->file->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (loaded->file->fd < 0) {
    *result = unreadable(loaded, errno);
    return true;
  }
  char message[256];
  const qtd_status status =
      qtd_document_open_from(read_file_at, loaded->file.get(), size, &loaded->document, message, sizeof message);
  if (status == QTD_OK) *result = LOADED;
  else if (status == QTD_ERROR_MALFORMED) *result = fail(loaded, LOAD_MALFORMED, std::string("malformed: ") + message);
  else if (status == QTD_ERROR_INPUT) *result = fail(loaded, LOAD_UNREADABLE, read_failure(*loaded));
  else *result = fail(loaded, LOAD_NO_MEMORY, "out of memory");
  return true;
}

// A text kept in memory, up to its capacity.
struct TextMemory {
  std::string* text;
  size_t capacity;
};

int write_to_memory(void* context, const void* data, size_t size) {
  auto* memory = static_cast<TextMemory*>(context);
  if (size > memory->capacity - memory->text->size()) return 0;
  memory->text->append(static_cast<const char*>(data), size);
  return 1;
}

// The result of a decode that ended with `status`, with loaded->fault set
// for a fault of the payload, in the words of the check of qtd check.
TextResult decoded(LoadedDocument* loaded, qtd_status status) {
  if (status == QTD_OK) return TEXT_WRITTEN;
  if (status == QTD_ERROR_INPUT) {
    loaded->fault = read_failure(*loaded);
    return TEXT_UNREADABLE;
  }
  if (status != QTD_ERROR_NO_MEMORY) {
    // The message of the check, had on the path of a fault only.
    char message[256];
    const qtd_options options = decode_options(loaded->document);
    status = qtd_document_check(loaded->document, &options, message, sizeof message);
    if (status != QTD_ERROR_NO_MEMORY) {
      loaded->fault = std::string("malformed: ") + message;
      return TEXT_MALFORMED;
    }
  }
  loaded->fault = "out of memory";
  return TEXT_NO_MEMORY;
}

}  // namespace

LoadResult load_document_from(int fd, LoadedDocument* loaded, const struct stat* known) {
  errno = 0;
  struct stat info;
  if (known != nullptr) info = *known;
  else if (fstat(fd, &info) != 0) return unreadable(loaded, errno);
  const bool regular = S_ISREG(info.st_mode);
  loaded->group = input_group(info);
  bool read;
  if (regular) {
    if (static_cast<uint64_t>(info.st_size) > QTD_DOCUMENT_MAX) errno = EFBIG;
    loaded->mode = input_mode(info);
    LoadResult opened = LOADED;
    if (errno == 0 && loaded->read_as_decoded && static_cast<uint64_t>(info.st_size) > READ_WHOLE_MAX &&
        open_as_decoded(fd, static_cast<uint64_t>(info.st_size), loaded, &opened))
      return opened;
    read = errno == 0 && read_bounded(fd, QTD_DOCUMENT_MAX, &loaded->bytes, nullptr, &info);
  } else {
    read = read_bounded(fd, QTD_DOCUMENT_MAX, &loaded->bytes, &loaded->mode);
  }
  if (!read) return not_read(loaded);
  char message[256];
  qtd_status status =
      qtd_document_open(loaded->bytes.data(), loaded->bytes.size(), &loaded->document, message, sizeof message);
  if (status == QTD_ERROR_MALFORMED) return fail(loaded, LOAD_MALFORMED, std::string("malformed: ") + message);
  if (status == QTD_OK && !loaded->check_text) return LOADED;
  if (status == QTD_OK) {
    const qtd_options options = decode_options(loaded->document);
    status = qtd_document_check(loaded->document, &options, message, sizeof message);
    if (status == QTD_OK) return LOADED;
    if (status != QTD_ERROR_NO_MEMORY) return fail(loaded, LOAD_MALFORMED, std::string("malformed: ") + message);
  }
  return fail(loaded, LOAD_NO_MEMORY, "out of memory");
}

namespace {

// A regular file read at any offset for a document opened from its head:
// `error` is errno of a failed read, 0 where the file was shorter than its
// length said.
struct HeadSource {
  int fd;
  int error;
};

ptrdiff_t read_head_at(void* context, uint64_t offset, void* buffer, size_t size) {
  auto* source = static_cast<HeadSource*>(context);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(source->fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      source->error = errno;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ptrdiff_t>(done);
}

// load_document for a head_only load of the file `fd`, of which fstat
// said `info`: a regular file read at the parts' offsets, anything else
// read whole first. A TEXT payload is its text, so its length is checked
// against SIZEUNPACK as qtd check checks it (the payload read only where
// the two differ); an LZW payload is not read.
LoadResult load_head(int fd, const struct stat& info, LoadedDocument* loaded) {
  loaded->group = input_group(info);
  char message[256];
  qtd_status status;
  std::shared_ptr<HeadSource> source;
  if (S_ISREG(info.st_mode)) {
    loaded->mode = input_mode(info);
    loaded->file_size = static_cast<uint64_t>(info.st_size);
    errno = EFBIG;
    if (loaded->file_size > QTD_DOCUMENT_MAX) return not_read(loaded);
    source = std::make_shared<HeadSource>(HeadSource{fd, 0});
    loaded->head_source = source;
    status = qtd_document_open_from(read_head_at, source.get(), loaded->file_size, &loaded->document, message,
                                    sizeof message);
  } else {
    if (!read_bounded(fd, QTD_DOCUMENT_MAX, &loaded->bytes, &loaded->mode)) return not_read(loaded);
    loaded->file_size = loaded->bytes.size();
    status = qtd_document_open(loaded->bytes.data(), loaded->bytes.size(), &loaded->document, message, sizeof message);
  }
  if (status == QTD_OK) {
    const qtd_document_info* opened = qtd_document_get_info(loaded->document);
    if (opened->demo || opened->storage != QTD_STORAGE_TEXT || opened->payload_size == opened->text_size)
      return LOADED;
    status = qtd_document_check(loaded->document, nullptr, message, sizeof message);
  }
  if (status == QTD_ERROR_MALFORMED || status == QTD_ERROR_SIZE_MISMATCH)
    return fail(loaded, LOAD_MALFORMED, std::string("malformed: ") + message);
  if (status == QTD_ERROR_INPUT && source->error == 0)
    return fail(loaded, LOAD_UNREADABLE, "cannot read: it grew shorter while it was read");
  if (status == QTD_ERROR_INPUT) return unreadable(loaded, source->error);
  return fail(loaded, LOAD_NO_MEMORY, "out of memory");
}

}  // namespace

LoadResult load_document(int fd, LoadedDocument* loaded, const struct stat& info) {
  // A length that changes under the lock is the read's to find.
  const bool regular = S_ISREG(info.st_mode);
  if (regular && !lock_file(fd, LOCK_SH)) return unreadable(loaded, errno);
  const LoadResult result = loaded->head_only ? load_head(fd, info, loaded) : load_document_from(fd, loaded, &info);
  // A document read as it is decoded keeps the lock until it is unloaded.
  if (loaded->file != nullptr) loaded->file->locked = true;
  else if (regular) lock_file(fd, LOCK_UN);
  return result;
}

LoadResult load_document(int fd, LoadedDocument* loaded) {
  struct stat info;
  // A file fstat fails on: the read says why.
  if (fstat(fd, &info) != 0) return load_document_from(fd, loaded);
  return load_document(fd, loaded, info);
}

LoadResult load_document(const char* name, LoadedDocument* loaded) {
  const bool standard = std::strcmp(name, "-") == 0;
  const int fd = standard ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(loaded, errno);
  const LoadResult result = load_document(fd, loaded);
  if (!standard) close(fd);
  return result;
}

DocumentFile::~DocumentFile() {
  if (fd < 0) return;
  if (locked) lock_file(fd, LOCK_UN);
  close(fd);
}

void unload_document(LoadedDocument* loaded) {
  qtd_document_free(loaded->document);
  loaded->document = nullptr;
  loaded->file.reset();
  loaded->head_source.reset();
  std::vector<uint8_t>().swap(loaded->bytes);
}

double compression_ratio(uint64_t payload, uint64_t text) {
  return text == 0 ? 0.0 : static_cast<double>(payload) / static_cast<double>(text);
}

std::string ratio_text(uint64_t payload, uint64_t text) {
  if (text == 0) return "-";
  char buffer[32];
  // 32 bytes are enough: the largest ratio, 2^64 over 1, has 20 digits, a point and three
  // decimals, 24 characters and the NUL. A payload of 1 over a text of 3 gives "0.333".
  std::snprintf(buffer, sizeof buffer, "%.3f", compression_ratio(payload, text));
  return buffer;
}

const char* document_value(const qtd_document* document, const char* field) {
  const int id = qtd_field_find(field);
  // A negative id means an unknown field name and must be caught before the cast, which would turn
  // it into a huge index.
  const char* value = id >= 0 ? qtd_document_value(document, static_cast<unsigned>(id)) : nullptr;
  return value != nullptr ? value : "";
}

namespace {

// The length of the well-formed UTF-8 sequence that starts with `lead`
// (0 for a byte that starts none) and the range its second byte must lie
// in, which rules out overlong forms, surrogates and anything past
// U+10FFFF; the later bytes are continuation bytes, 0x80 to 0xBF.
struct Lead {
  size_t length;
  unsigned char low, high;
};

Lead lead_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

Utf8Sequence utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const Lead lead = lead_of(byte(i));
  // The bytes that continue the sequence as far as it is well formed.
  size_t good = lead.length == 0 ? 0 : 1;
  while (good > 0 && good < lead.length && i + good < text.size()) {
    const unsigned char c = byte(i + good);
    if (good == 1 ? c < lead.low || c > lead.high : c < 0x80 || c > 0xBF) break;
    ++good;
  }
  if (good > 0 && good == lead.length) return {good, true};
  return {good == 0 ? 1 : good, false};
}

std::string displayable(const char* text) {
  std::string shown;
  const auto escape = [&](unsigned char byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    shown += hex;
  };
  const std::string_view all(text);
  for (size_t at = 0; at < all.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(all.data() + at);
    const Utf8Sequence sequence = utf8_sequence(all, at);
    const size_t length = sequence.good ? sequence.length : 0;
    if (length == 1) {
      if (*p < 0x20 || *p == 0x7F) escape(*p);
      else shown += static_cast<char>(*p);
    } else if (length == 2 && p[0] == 0xC2 && p[1] <= 0x9F) {
      // U+0080 to U+009F, the C1 controls.
      escape(p[0]);
      escape(p[1]);
    } else if (length > 1) {
      shown.append(reinterpret_cast<const char*>(p), length);
    } else if (*p <= 0x9F) {
      // 0x80 to 0x9F outside a character: a C1 control where a terminal
      // takes bytes one by one (0x9B starts a CSI there).
      escape(*p);
    } else {
      shown += static_cast<char>(*p);
    }
    at += length == 0 ? 1 : length;
  }
  return shown;
}

qtd_options decode_options(const qtd_document* document) {
  // Looked up once: a tree of documents asks for each of them.
  static const unsigned available = qtd_available_threads();
  const uint64_t wanted = 1 + qtd_document_get_info(document)->payload_size / DECODE_BYTES_PER_THREAD;
  return {sizeof(qtd_options), static_cast<unsigned>(std::min<uint64_t>(wanted, available))};
}

void print_summary(FILE* out, const char* name, const qtd_document* document) {
  const qtd_document_info* info = qtd_document_get_info(document);
  std::fprintf(out, "document: %s\n", displayable(name).c_str());
  std::fprintf(out, "well formed: yes\n");
  std::fprintf(out, "kind: %s\n", info->demo ? "demonstration document" : "converted document");
  std::fprintf(out, "table name: %s\n", displayable(info->table_name).c_str());
  std::fprintf(out, "field descriptors: %zu\n", info->field_count);
  qtd_field field;
  // The library's refusal of an index past the last field ends the loop.
  for (size_t k = 0; qtd_document_get_field(document, k, &field) == QTD_OK; ++k)
    std::fprintf(out, "  id %3u  %-20s type %u\n", field.id, field.name, field.type);
  std::fprintf(out, "secondary key field: 0x%02X\n", info->secondary_key);
  qtd_chunk chunk;
  // A demonstration document has a single field to show and no metadata or payload lines, so its
  // summary ends here.
  if (info->demo) {
    qtd_document_get_chunk(document, 0, &chunk);
    std::fprintf(out, "fields: 1 (id %u, type %u, %u content bytes)\n", chunk.id, chunk.type, chunk.length);
    return;
  }
  std::fprintf(out, "metadata:\n");
  for (unsigned id = 0; id < qtd_field_count(); ++id) {
    const char* value = qtd_document_value(document, id);
    if (value != nullptr) std::fprintf(out, "  %-10s  %s\n", qtd_field_name(id), displayable(value).c_str());
  }
  std::fprintf(out, "payload chunks: %zu (", info->chunk_count);
  // Lengths are joined by commas, for example "payload chunks: 3 (400, 400, 120 bytes)".
  for (size_t k = 0; k < info->chunk_count; ++k) {
    qtd_document_get_chunk(document, k, &chunk);
    std::fprintf(out, "%s%u", k == 0 ? "" : ", ", chunk.length);
  }
  std::fprintf(out, " bytes)\n");
  std::fprintf(out, "payload size: %llu bytes\n", static_cast<unsigned long long>(info->payload_size));
  std::fprintf(out, "text size: %llu bytes\n", static_cast<unsigned long long>(info->text_size));
  if (info->text_size != 0)
    std::fprintf(out, "compression ratio: %s (payload / text)\n", ratio_text(info->payload_size, info->text_size).c_str());
}

void print_not_well_formed(FILE* out, const char* name) {
  std::fprintf(out, "document: %s\nwell formed: no\n", displayable(name).c_str());
}

TextResult decode_to(LoadedDocument* loaded, qtd_write_fn write, void* context) {
  const qtd_options options = decode_options(loaded->document);
  const qtd_status status = qtd_document_text(loaded->document, &options, write, context, nullptr);
  return status == QTD_ERROR_OUTPUT ? TEXT_UNWRITTEN : decoded(loaded, status);
}

TextResult write_text(LoadedDocument* loaded, FILE* out) {
  TextStream stream = {out, 0};
  const TextResult result = decode_to(loaded, write_to_stream, &stream);
  if (result == TEXT_UNWRITTEN) errno = stream.error;
  return result;
}

TextResult put_text(LoadedDocument* loaded, const std::string* held, FILE* out) {
  errno = 0;
  if (held == nullptr) return write_text(loaded, out);
  return std::fwrite(held->data(), 1, held->size(), out) == held->size() ? TEXT_WRITTEN : TEXT_UNWRITTEN;
}

bool hold_text(LoadedDocument* loaded, std::string* text, TextResult* result) {
  const uint64_t size = qtd_document_get_info(loaded->document)->text_size;
  if (size > HELD_TEXT_MAX) return false;
  // The capacity of SIZEUNPACK: a text that runs past it is the mismatch
  // the decoder stops at.
  TextMemory memory = {text, static_cast<size_t>(size)};
  try {
    text->reserve(memory.capacity);
    *result = decode_to(loaded, write_to_memory, &memory);
    // More than SIZEUNPACK is the mismatch the check names.
    if (*result == TEXT_UNWRITTEN) *result = decoded(loaded, QTD_ERROR_OUTPUT);
  } catch (const std::bad_alloc&) {
    *result = decoded(loaded, QTD_ERROR_NO_MEMORY);
  }
  if (*result != TEXT_WRITTEN) std::string().swap(*text);
  return true;
}

bool destination_open(Destination* destination, const char* name, const OutputOptions& options) {
  destination->standard = name == nullptr;
  if (destination->standard) {
    destination->stream = stdout;
    return true;
  }
  if (!output_open(&destination->file, name, options)) return false;
  destination->stream = destination->file.stream;
  return true;
}

bool destination_open_at(Destination* destination, int dir, const char* name, const OutputOptions& options) {
  destination->standard = false;
  if (!output_open_at(&destination->file, dir, name, options)) return false;
  destination->stream = destination->file.stream;
  return true;
}

bool destination_commit(Destination* destination) {
  if (!destination->standard) return output_commit(&destination->file);
  // The flush can succeed although an earlier write failed; ferror still remembers that one. Its
  // errno is long gone, so errno is cleared to avoid naming a wrong reason.
  errno = 0;
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// Takes the error as an argument, so that the caller can save errno before other calls change it.
// A failed commit may give ": No space left on device; its old content is lost".
std::string write_failure(const Destination& destination, int error) {
  std::string text = error != 0 ? std::string(": ") + std::strerror(error) : "";
  if (!destination.standard && destination.file.lost) text += "; its old content is lost";
  return text;
}

void destination_abandon(Destination* destination) {
  if (!destination->standard) output_abandon(&destination->file);
}
