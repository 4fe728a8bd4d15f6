// Helpers for the tests: scratch directories, files and running the
// programs as a user would.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  int status;         // exit status, or 128 + signal
  std::string out;    // standard output
  std::string err;    // standard error
  long peak_rss_kib;  // the child's largest resident set, from its resource usage
};

// Runs `program` with `args` in the directory `cwd`, standard input closed,
// for a minute at most (then it ends with status 128 + SIGALRM).
// `unprivileged` drops root to the user nobody first, so that file
// permissions apply as they do to any user.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      bool unprivileged = false);

// A fresh empty directory, removed at process exit.
std::string make_scratch_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);

// Reference LZW: the codes of the stream for `text` and each code's width,
// worked out with an ordinary map and the width table, independently of the
// codec under test.
struct RefCode {
  int code;
  int width;
};
std::vector<RefCode> reference_codes(const std::string& text);
// Packs codes least significant bit first, pad bits zero, length bits/8 + 1.
std::string pack_codes(const std::vector<RefCode>& codes);

// Deterministic pseudo-random bytes (xorshift), so failures reproduce.
std::string random_bytes(size_t size, uint32_t seed, int alphabet = 256);
