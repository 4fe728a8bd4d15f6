#include <cinttypes>
#include <cstdio>

#include "ops/ops.h"

int report_stop(const char* message, uint64_t number) {
  std::printf("%s %" PRIu64 " \n", message, number);
  return STOP_STATUS;
}
