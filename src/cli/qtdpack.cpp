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

int qtdpack(int argc, char** argv, int trace_level) {
  if (argc < 4) return print_usage();

  char temp_name[TEMP_FILE_NAME_BUFFER_SIZE] = {};
  std::memcpy(temp_name, TEMP_FILE_NAME, sizeof TEMP_FILE_NAME);
  const char* mode = argv[1];
  const char* input = argv[2];
  const char* output = argv[3];
  RunContext run;
  run.trace_level = trace_level;

  if (equal_ignoring_ascii_case(mode, "C")) {
    // The document would replace the text it is made from.
    if (same_file(input, output)) {
      std::printf("\n Destination Open Fail..");
      return -1;
    }
    return compress_to_document(&run, input, temp_name, output);
  }
  if (equal_ignoring_ascii_case(mode, "CT")) return wrap_text(&run, input, output);
  if (equal_ignoring_ascii_case(mode, "D") || equal_ignoring_ascii_case(mode, "DT")) {
    std::printf("\n SORRY, Not Tested... results might be incorrect! ");
    std::printf("\n Will convert from %s to %s", temp_name, output);
    return decompress_file(run, temp_name, output);
  }
  std::printf("\nUnknown opiton... running demo.\n");
  return write_demo_document();
}

}  // namespace

int run_qtdpack(int argc, char** argv, int trace_level) {
  int status = 1;
  try {
    status = qtdpack(argc, argv, trace_level);
  } catch (const std::bad_alloc&) {
    std::fputs("qtdpack: out of memory\n", stderr);
  }
  // Everything qtdpack says goes to standard output: a run whose console
  // text did not arrive has failed, though its files may be complete. The
  // statuses that already tell a failure are kept.
  if (!finish_standard_output("qtdpack", true) && status == 0) status = 1;
  return status;
}
