/*
 * Keeps two process-wide byte counts and a stop line that exits instead of returning.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "ops/ops.h"

uint64_t payload_size = 0;
uint64_t unpacked_size = 0;

void fatal_stop(const char* message, uint64_t number) {
  std::printf("%s %" PRIu64 " \n", message, number);
  std::exit(1);
}
