// The progress line of a qtd batch on a terminal. Internal to src/cli/qtd.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// "qtd: 12 of 200 files, 3.4 of 10.0 MiB, 25.1 MiB/s, 0:01 left" on
// standard error, rewritten in place once the batch has run for a second,
// and cleared at the end and when SIGINT, SIGTERM or SIGHUP ends the run.
struct Progress {
  bool enabled = false;
  size_t files = 0;
  uint64_t bytes = 0;         // the size of the inputs
  bool bytes_known = false;   // false when an input's size is not known before it is read
  std::chrono::steady_clock::time_point start;
};

// Starts the clock; shows nothing unless `enabled` (a terminal on standard
// error and no -q). Installs the signal handlers that clear the line.
void progress_start(Progress* progress, bool enabled, size_t files, uint64_t bytes, bool bytes_known);
// The line for `files_done` files and `bytes_done` bytes read after
// `seconds`; the total and the time left only where the sizes are known.
std::string progress_line(const Progress& progress, size_t files_done, uint64_t bytes_done, double seconds);
void progress_show(const Progress& progress, size_t files_done, uint64_t bytes_done);
// Clears the line, if shown, so that other lines can be printed.
void progress_clear();
