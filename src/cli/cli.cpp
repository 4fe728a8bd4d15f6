/*
 * Closes standard output at the end of a run and turns a failure into a message, with the errno
 * reason where there is one.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "file/file.h"

bool finish_standard_output(const char* program, bool report) {
  if (close_standard_output()) return true;
  if (!report) return false;
  if (errno != 0)
    std::fprintf(stderr, "%s: standard output: cannot write: %s\n", program, std::strerror(errno));
  else
    std::fprintf(stderr, "%s: standard output: cannot write\n", program);
  return false;
}
