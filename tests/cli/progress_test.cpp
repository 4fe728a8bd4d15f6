// The progress line of a qtd batch.
#include <gtest/gtest.h>

#include "cli/qtd/progress.h"

namespace {

constexpr uint64_t MIB = 1024 * 1024;

TEST(Progress, Line) {
  Progress known;
  known.files = 200;
  known.bytes = 10 * MIB;
  known.bytes_known = true;
  // 3 MiB in 2 s: 1.5 MiB/s, 7 MiB left, 4.67 s.
  EXPECT_EQ(progress_line(known, 12, 3 * MIB, 2.0), "qtd: 12 of 200 files, 3.0 of 10.0 MiB, 1.5 MiB/s, 0:05 left");
  // 1 MiB in 100 s, 9 left: 900 s.
  EXPECT_EQ(progress_line(known, 1, MIB, 100.0), "qtd: 1 of 200 files, 1.0 of 10.0 MiB, 0.0 MiB/s, 15:00 left");
  // Nothing read yet: no time left to tell.
  EXPECT_EQ(progress_line(known, 0, 0, 1.0), "qtd: 0 of 200 files, 0.0 of 10.0 MiB, 0.0 MiB/s");
  // An input grew after its size was taken.
  EXPECT_EQ(progress_line(known, 200, 11 * MIB, 1.0), "qtd: 200 of 200 files, 11.0 of 10.0 MiB, 11.0 MiB/s");
  Progress unknown = known;
  unknown.bytes_known = false;
  EXPECT_EQ(progress_line(unknown, 12, 3 * MIB + MIB / 2, 2.0), "qtd: 12 of 200 files, 3.5 MiB, 1.8 MiB/s");
}

}  // namespace
