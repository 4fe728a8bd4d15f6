// qtdcat: checks a document, prints its summary or writes its text back out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "file/file.h"
#include "file/output_file.h"
#include "qtd.h"

namespace {

constexpr int EXIT_MALFORMED = 1;
constexpr int EXIT_USAGE = 2;

const char USAGE[] =
    "Usage: qtdcat [-i] [-o FILE] DOCUMENT\n"
    "Writes the text stored in a QTD document to standard output.\n"
    "  -i, --info     print a summary of the document instead of its text\n"
    "  -o FILE        write the text to FILE instead of standard output\n"
    "  -h, --help     print this help\n"
    "Exit status: 0 well formed, 1 malformed or unreadable, 2 usage error.\n";

int usage_error(const char* format, const char* argument) {
  std::fprintf(stderr, "qtdcat: ");
  std::fprintf(stderr, format, argument);
  std::fprintf(stderr, "\nTry 'qtdcat --help'.\n");
  return EXIT_USAGE;
}

int write_to_stream(void* file, const void* data, size_t size) {
  return std::fwrite(data, 1, size, static_cast<FILE*>(file)) == size;
}

void print_info(const char* name, const qtd_document* document) {
  const qtd_document_info* info = qtd_document_get_info(document);
  std::printf("document: %s\n", name);
  std::printf("well formed: yes\n");
  std::printf("kind: %s\n", info->demo ? "demonstration document" : "converted document");
  std::printf("table name: %s\n", info->table_name);
  std::printf("field descriptors: %zu\n", sizeof info->fields / sizeof info->fields[0]);
  for (const qtd_field& field : info->fields) std::printf("  id %3u  %-20s type %u\n", field.id, field.name, field.type);
  std::printf("secondary key field: 0x%02X\n", info->secondary_key);
  qtd_chunk chunk;
  if (info->demo) {
    qtd_document_get_chunk(document, 0, &chunk);
    std::printf("fields: 1 (id %u, type %u, %u content bytes)\n", chunk.id, chunk.type, chunk.length);
    return;
  }
  const char* values[] = {info->version, info->mode,      info->docname,
                          info->author,  info->publisher, info->date};
  std::printf("metadata:\n");
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) std::printf("  %-10s  %s\n", info->fields[i].name, values[i]);
  std::printf("  %-10s  %llu\n", info->fields[6].name, static_cast<unsigned long long>(info->text_size));
  std::printf("payload chunks: %zu (", info->chunk_count);
  for (size_t k = 0; k < info->chunk_count; ++k) {
    qtd_document_get_chunk(document, k, &chunk);
    std::printf("%s%u", k == 0 ? "" : ", ", chunk.length);
  }
  std::printf(" bytes)\n");
  std::printf("payload size: %llu bytes\n", static_cast<unsigned long long>(info->payload_size));
  std::printf("text size: %llu bytes\n", static_cast<unsigned long long>(info->text_size));
  if (info->text_size != 0)
    std::printf("compression ratio: %.3f (payload / text)\n",
                static_cast<double>(info->payload_size) / static_cast<double>(info->text_size));
}

// The fault of a document whose layout is sound but whose text is not.
std::string describe_text_fault(const qtd_document* document, qtd_status status, uint64_t text_size) {
  const qtd_document_info* info = qtd_document_get_info(document);
  char text[200];
  if (status == QTD_ERROR_SIZE_MISMATCH) {
    std::snprintf(text, sizeof text, "SIZEUNPACK: %llu, but the text holds %s%llu bytes",
                  static_cast<unsigned long long>(info->text_size), text_size == info->text_size ? "more than " : "",
                  static_cast<unsigned long long>(text_size));
  } else {
    qtd_chunk chunk;
    qtd_document_get_chunk(document, 0, &chunk);
    std::snprintf(text, sizeof text, "offset %llu: CONTENT: %s", static_cast<unsigned long long>(chunk.offset),
                  qtd_status_text(status));
  }
  return text;
}

}  // namespace
int run_qtdcat(int argc, char** argv) {
  bool info = false;
  const char* output = nullptr;
  const char* document = nullptr;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        options_done = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
      } else if (std::strcmp(arg, "-i") == 0 || std::strcmp(arg, "--info") == 0) {
        info = true;
      } else if (std::strcmp(arg, "-o") == 0) {
        if (++i == argc) return usage_error("option '%s' needs a file name", arg);
        output = argv[i];
      } else {
        return usage_error("unknown option '%s'", arg);
      }
    } else if (document == nullptr) {
      document = arg;
    } else {
      return usage_error("more than one document given ('%s')", arg);
    }
  }
  if (document == nullptr) return usage_error("%s", "no document given");

  std::vector<uint8_t> bytes;
  errno = 0;
  if (!read_bounded(document, QTD_DOCUMENT_MAX, &bytes)) {
    const char* why = errno == EFBIG ? "larger than any document" : errno != 0 ? std::strerror(errno) : "not a file";
    std::fprintf(stderr, "qtdcat: %s: cannot read: %s\n", document, why);
    return EXIT_MALFORMED;
  }
  char message[256];
  qtd_document* doc = nullptr;
  qtd_status status = qtd_document_open(bytes.data(), bytes.size(), &doc, message, sizeof message);
  std::string error = message;
  if (status == QTD_OK) {
    uint64_t text_size = 0;
    status = qtd_document_text(doc, nullptr, nullptr, &text_size);
    if (status != QTD_OK) error = describe_text_fault(doc, status, text_size);
  } else if (status != QTD_ERROR_MALFORMED) {
    error = qtd_status_text(status);
  }
  if (status != QTD_OK) {
    if (info) std::printf("document: %s\nwell formed: no\n", document);
    std::fprintf(stderr, "qtdcat: %s: malformed: %s\n", document, error.c_str());
    qtd_document_free(doc);
    return EXIT_MALFORMED;
  }
  if (info) {
    print_info(document, doc);
    qtd_document_free(doc);
    return 0;
  }

  FILE* out = stdout;
  OutputFile file;
  if (output != nullptr) {
    const bool same = same_file(document, output);
    if (same || !output_open(&file, output, OUTPUT_USER_NAMED)) {
      std::fprintf(stderr, "qtdcat: %s: cannot create: %s\n", output,
                   same ? "it is the document itself" : std::strerror(errno));
      qtd_document_free(doc);
      return EXIT_MALFORMED;
    }
    out = file.stream;
  }
  bool written = qtd_document_text(doc, write_to_stream, out, nullptr) == QTD_OK && std::fflush(out) == 0;
  qtd_document_free(doc);
  if (output != nullptr) {
    if (!written) {
      output_abandon(&file);
    } else {
      written = output_commit(&file);
    }
  }
  if (!written) {
    std::fprintf(stderr, "qtdcat: %s: cannot write the text\n", output != nullptr ? output : "standard output");
    return EXIT_MALFORMED;
  }
  return 0;
}
