// The qtdpack entry: argument check, usage text and the four run modes.
#include <cstdio>
#include <cstring>
#include <new>

#include "cli/cli.h"
#include "file/file.h"
#include "ops/ops.h"

namespace {

// Whole-word comparison that folds the ASCII letters only, whatever the locale.
bool equal_ignoring_ascii_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

int print_usage() {
  return std::printf("\n%s \n%s \n%s \n%s \n\n%s \n%s",
                     "Usage: Qtdpack [C/D][T] <infile> <outfile> ", "\tC\tCompress ",
                     "\tD\tDecompress", "\tT\tTEXTMODE(no LZW)",
                     "\tConvert Text file into QTD file for QUINVUE. ",
                     "\tFile $$$$$$$$.TMP will be used as temporary file name. ");
}

// Mode CT: the input is the payload itself, so both sizes are its length.
int wrap_text(const char* input, const char* output) {
  FILE* source = open_input_file(input);
  const long length = source != nullptr ? file_length(source) : -1;
  if (source != nullptr) std::fclose(source);
  if (length < 0) {
    std::printf("ERROR : Source Open Error!");
    return 1;
  }
  payload_size = static_cast<uint64_t>(length);
  unpacked_size = payload_size;
  return write_document(input, output, MODE_TEXT);
}

int qtdpack(int argc, char** argv) {
  if (argc < 4) return print_usage();

  char temp_name[TEMP_FILE_NAME_BUFFER_SIZE] = {};
  std::memcpy(temp_name, TEMP_FILE_NAME, sizeof TEMP_FILE_NAME);
  const char* mode = argv[1];
  const char* input = argv[2];
  const char* output = argv[3];

  if (equal_ignoring_ascii_case(mode, "C")) {
    // The document would replace the text it is made from.
    if (same_file(input, output)) {
      std::printf("\n Destination Open Fail..");
      return -1;
    }
    return compress_to_document(input, temp_name, output);
  }
  if (equal_ignoring_ascii_case(mode, "CT")) return wrap_text(input, output);
  if (equal_ignoring_ascii_case(mode, "D") || equal_ignoring_ascii_case(mode, "DT")) {
    std::printf("\n SORRY, Not Tested... results might be incorrect! ");
    std::printf("\n Will convert from %s to %s", temp_name, output);
    decompress_file(temp_name, output);
    return 0;
  }
  std::printf("\nUnknown opiton... running demo.\n");
  return write_demo_document();
}

}  // namespace

int run_qtdpack(int argc, char** argv) {
  int status = 1;
  try {
    status = qtdpack(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("qtdpack: out of memory\n", stderr);
  }
  // Everything qtdpack says goes to standard output: a run whose console
  // text did not arrive has failed, though its files may be complete. The
  // statuses that already tell a failure are kept.
  if (!finish_standard_output("qtdpack", true) && status == 0) status = 1;
  return status;
}
