/*
 * Formats the console's closing messages: stop lines go to standard output and return a status,
 * lost-content notices to standard error.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ops/ops.h"

int report_stop(const char* message, uint64_t number) {
  std::printf("%s %" PRIu64 " \n", message, number);
  return STOP_STATUS;
}

void report_lost(bool lost, const char* path, int error) {
  if (lost) std::fprintf(stderr, "qtdpack: %s: its old content is lost: %s\n", path, std::strerror(error));
}
