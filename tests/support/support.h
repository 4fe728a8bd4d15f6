// Helpers for the tests: scratch directories, files and running the
// programs as a user would.
#pragma once

#include <cstdint>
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
// permissions apply as they do to any user; such a run executes a copy of
// `program` that nobody can reach, wherever the build tree lies.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      bool unprivileged = false);

// The same with the size of any file the program writes limited to `bytes`
// (RLIMIT_FSIZE), so that its writes fail past that length.
RunResult run_with_file_limit(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, size_t bytes);
// The same with more control over the child.
struct RunOptions {
  // Relative names are taken in the run's directory.
  std::string input = "/dev/null";  // the file on standard input
  std::string output;               // a file that takes standard output instead of the capture
  std::vector<std::string> env;     // "NAME=VALUE" set, "NAME" removed, for the run only
  bool unprivileged = false;
  uint64_t address_space = 0;  // RLIMIT_AS in bytes; 0 leaves it
  uint64_t open_files = 0;     // RLIMIT_NOFILE; 0 leaves it
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const RunOptions& options);

// A build under AddressSanitizer reserves far more address space than any
// small RLIMIT_AS allows: tests of small limits are skipped there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_LIMITS_WORK = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ADDRESS_LIMITS_WORK = false;
#else
inline constexpr bool ADDRESS_LIMITS_WORK = true;
#endif
#else
inline constexpr bool ADDRESS_LIMITS_WORK = true;
#endif

// Starts `program` once for each list of arguments of `runs`, all at once,
// in the directory `cwd`, console discarded; their exit statuses (128 +
// signal for a run that a signal ended), in the order of `runs`.
std::vector<int> run_at_once(const std::string& program, const std::vector<std::vector<std::string>>& runs,
                             const std::string& cwd);

// Starts `program` with `args` in the directory `cwd`, standard input
// closed and its console discarded, and returns at once: its process id,
// for the caller to signal and to wait for with finish_program. It is
// stopped after a minute, as by run_program.
int start_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);
// Waits for a program that start_program started: its exit status, or
// 128 + the signal that ended it.
int finish_program(int pid);

// A fresh empty directory, removed at process exit. The user nobody can
// enter it (mode 0755) and pass through the directory above it, which
// holds the console of run_program and which nobody cannot list.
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
  std::string string = {};  // the text a data code stands for; empty for the table-full literal, CLEAR_CODE, END_CODE
};
// The width table: the bits of data code k of a segment (1-based), the
// table-full literal (k = 3839) included.
inline int data_code_width(int k) { return k <= 254 ? 9 : k <= 766 ? 10 : k <= 1790 ? 11 : k <= 3838 ? 12 : 13; }
std::vector<RefCode> reference_codes(const std::string& text);
// Packs codes least significant bit first, pad bits zero, length bits/8 + 1.
std::string pack_codes(const std::vector<RefCode>& codes);

// Deterministic pseudo-random numbers (xorshift32), so failures reproduce.
uint32_t next_random(uint32_t* state);
// Pseudo-random bytes below `alphabet` from the generator above.
std::string random_bytes(size_t size, uint32_t seed, int alphabet = 256);

// The threads the process has now (0 where /proc cannot tell).
size_t threads_now();

// The stream of "ab", worked out by hand: 'a' and 'b' with 9 bits each,
// then END_CODE (257) with 9 bits, least significant bit first.
inline const std::string AB_STREAM("\x61\xC4\x04\x04", 4);

// What modes D and DT print first, for a destination named `out`.
inline std::string d_console_head(const std::string& out) {
  return "\n SORRY, Not Tested... results might be incorrect! \n Will convert from $$$$$$$$.TMP to " + out +
         "\n Uncompesss [$$$$$$$$.TMP] to [" + out + "] \n";
}
