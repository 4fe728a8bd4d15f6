// qtdcat: checks a document, prints its summary or writes its text back out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/files.h"
#include "document/document.h"
#include "lzw/lzw.h"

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

bool read_whole_file(const char* name, std::vector<uint8_t>* bytes) {
  FILE* file = open_input_file(name);
  if (file == nullptr) return false;
  uint8_t block[1 << 16];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) != 0) bytes->insert(bytes->end(), block, block + got);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

struct Counter {
  uint64_t bytes;
};
bool count_bytes(void* context, const uint8_t*, size_t size) {
  static_cast<Counter*>(context)->bytes += size;
  return true;
}
bool write_bytes(void* context, const uint8_t* data, size_t size) {
  return std::fwrite(data, 1, size, static_cast<FILE*>(context)) == size;
}

const char* describe(LzwStatus status) {
  switch (status) {
    case LZW_TRUNCATED: return "LZW stream ends without END_CODE; data runs out at byte";
    case LZW_CORRUPT: return "LZW stream holds an impossible code:";
    case LZW_OVERFLOW: return "LZW stream overflows the dictionary";
    case LZW_NO_MEMORY: return "out of memory while decoding";
    default: return "cannot write the text";
  }
}

// The text of the document, checked against SIZEUNPACK.
bool check_payload(const DocumentView& view, const std::vector<uint8_t>& payload, std::string* error) {
  if (view.demo) return true;
  uint64_t text_size = payload.size();
  if (view.mode == MODE_LZW) {
    Counter counter = {0};
    const LzwResult result = lzw_decode(payload.data(), payload.size(), {count_bytes, &counter}, {0, nullptr});
    if (result.status != LZW_OK) {
      char text[160];
      std::snprintf(text, sizeof text, "offset %zu: CONTENT: %s %llu", view.chunks[0].offset, describe(result.status),
                    static_cast<unsigned long long>(result.detail));
      *error = text;
      return false;
    }
    text_size = counter.bytes;
  }
  if (text_size != view.size_unpack) {
    char text[160];
    std::snprintf(text, sizeof text, "SIZEUNPACK: %llu, but the text holds %llu bytes",
                  static_cast<unsigned long long>(view.size_unpack), static_cast<unsigned long long>(text_size));
    *error = text;
    return false;
  }
  return true;
}

void print_info(const char* name, const DocumentView& view) {
  std::printf("document: %s\n", name);
  std::printf("well formed: yes\n");
  std::printf("kind: %s\n", view.demo ? "demonstration document" : "converted document");
  std::printf("table name: %s\n", view.table_name.c_str());
  std::printf("field descriptors: %zu\n", view.field_infos.size());
  for (const QtdFieldInfo& info : view.field_infos) {
    char field_name[FIELD_TEXT_SIZE + 1] = {};
    std::memcpy(field_name, info.name, FIELD_TEXT_SIZE);
    std::printf("  id %3u  %-20s type %u\n", info.id, field_name, info.type);
  }
  std::printf("secondary key field: 0x%02X\n", view.secondary_key);
  if (view.demo) {
    std::printf("fields: 1 (id %u, type %u, %u content bytes)\n", view.chunks[0].id, view.chunks[0].type,
                view.chunks[0].len);
    return;
  }
  std::printf("metadata:\n");
  for (uint32_t i = 0; i < METADATA_FIELD_COUNT; ++i)
    std::printf("  %-10s  %s\n", FIELD_DEFINITIONS[i].name, view.metadata[i].c_str());
  std::printf("payload chunks: %zu (", view.chunks.size());
  for (size_t k = 0; k < view.chunks.size(); ++k) std::printf("%s%u", k == 0 ? "" : ", ", view.chunks[k].len);
  std::printf(" bytes)\n");
  std::printf("payload size: %llu bytes\n", static_cast<unsigned long long>(view.payload_size));
  std::printf("text size: %llu bytes\n", static_cast<unsigned long long>(view.size_unpack));
  if (view.size_unpack != 0)
    std::printf("compression ratio: %.3f (payload / text)\n",
                static_cast<double>(view.payload_size) / static_cast<double>(view.size_unpack));
}

bool write_text(const DocumentView& view, const std::vector<uint8_t>& payload, FILE* out) {
  if (view.mode == MODE_LZW && !view.demo)
    return lzw_decode(payload.data(), payload.size(), {write_bytes, out}, {0, nullptr}).status == LZW_OK;
  return payload.empty() || std::fwrite(payload.data(), 1, payload.size(), out) == payload.size();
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
  if (!read_whole_file(document, &bytes)) {
    std::fprintf(stderr, "qtdcat: %s: cannot read: %s\n", document, errno != 0 ? std::strerror(errno) : "not a file");
    return EXIT_MALFORMED;
  }
  DocumentView view;
  std::string error;
  std::vector<uint8_t> payload;
  bool ok = read_document(bytes.data(), bytes.size(), &view, &error);
  if (ok) {
    for (const DocumentChunk& chunk : view.chunks)
      payload.insert(payload.end(), bytes.begin() + static_cast<long>(chunk.offset),
                     bytes.begin() + static_cast<long>(chunk.offset + chunk.len));
    std::vector<uint8_t>().swap(bytes);
    ok = check_payload(view, payload, &error);
  }
  if (!ok) {
    if (info) std::printf("document: %s\nwell formed: no\n", document);
    std::fprintf(stderr, "qtdcat: %s: malformed: %s\n", document, error.c_str());
    return EXIT_MALFORMED;
  }
  if (info) {
    print_info(document, view);
    return 0;
  }

  FILE* out = stdout;
  if (output != nullptr && (out = std::fopen(output, "wb")) == nullptr) {
    std::fprintf(stderr, "qtdcat: %s: cannot create: %s\n", output, std::strerror(errno));
    return EXIT_MALFORMED;
  }
  bool written = write_text(view, payload, out) && std::fflush(out) == 0;
  if (output != nullptr) {
    if (!written) {
      discard_output_file(out, output);
    } else {
      written = close_output_file(out, output);
    }
  }
  if (!written) {
    std::fprintf(stderr, "qtdcat: %s: cannot write the text\n", output != nullptr ? output : "standard output");
    return EXIT_MALFORMED;
  }
  return 0;
}
