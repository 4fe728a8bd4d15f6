#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

std::vector<std::string>& scratch_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// The process that made the directories; a forked child that calls exit()
// leaves them to it.
pid_t scratch_owner = 0;

void remove_scratch_dirs() {
  if (getpid() != scratch_owner) return;
  for (const std::string& dir : scratch_dirs()) {
    // The chmod comes first because rm cannot empty a directory whose permissions a test has taken
    // away.
    const std::string command = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) continue;
  }
}

// The user that unprivileged runs drop to.
constexpr uid_t NOBODY = 65534;

// Whether the user nobody may pass through the directory `path` and all
// above it; checked in a child that drops to that user.
bool nobody_can_enter(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(2);
    _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where scratch directories are made: TMPDIR, else /tmp. When root runs
// the tests and nobody cannot reach TMPDIR, /tmp becomes TMPDIR for the
// rest of the run, so that the unprivileged runs can enter their
// directories and stage their outputs wherever the tests start.
const std::string& scratch_base() {
  static const std::string base = [] {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || tmpdir[0] == '\0') return std::string("/tmp");
    if (geteuid() == 0 && !nobody_can_enter(tmpdir)) {
      setenv("TMPDIR", "/tmp", 1);
      return std::string("/tmp");
    }
    return std::string(tmpdir);
  }();
  return base;
}

// A fresh directory under the scratch base, removed at process exit; the
// user nobody may pass through it but neither list nor change it.
std::string make_registered_dir() {
  static bool registered = false;
  if (!registered) {
    scratch_dirs();  // constructed first, so it outlives the exit handler
    std::atexit(remove_scratch_dirs);
    scratch_owner = getpid();
    registered = true;
  }
  std::string pattern = scratch_base() + "/qtdtest.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  scratch_dirs().push_back(pattern);
  if (chmod(pattern.c_str(), 0711) != 0) throw std::runtime_error("chmod " + pattern);
  return pattern;
}

// The program an unprivileged run executes: the build tree may lie where
// nobody cannot reach (a 0700 home, a mktemp -d directory), so root's runs
// take a copy of `program`, made once in a directory of its own that
// nobody may enter but not change. Others run `program` itself.
std::string program_for_nobody(const std::string& program) {
  if (geteuid() != 0) return program;
  static std::map<std::string, std::string> copies;
  const auto known = copies.find(program);
  if (known != copies.end()) return known->second;
  const std::string dir = make_registered_dir();
  const size_t slash = program.rfind('/');
  const std::string copy = dir + "/" + (slash == std::string::npos ? program : program.substr(slash + 1));
  // Close-on-exec, so that no child started meanwhile holds the copy open
  // for writing and makes its execution fail (ETXTBSY).
  const int in = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  bool copied = in >= 0 && out >= 0;
  char block[1 << 16];
  for (ssize_t got; copied && (got = read(in, block, sizeof block)) != 0;)
    copied = got > 0 && write(out, block, static_cast<size_t>(got)) == got;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) copied = false;
  if (!copied || chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("cannot copy " + program);
  return copies[program] = copy;
}

}  // namespace

namespace {

// In a forked child: runs `program`, or ends with status 126.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the child
  // inherited from the test process.
  _exit(126);
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      bool unprivileged) {
  RunOptions options;
  options.unprivileged = unprivileged;
  return run_program(program, args, cwd, options);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const RunOptions& options) {
  const std::string out_path = cwd + "/../" + std::to_string(getpid()) + ".out";
  const std::string err_path = out_path + ".err";
  const std::string path = options.unprivileged ? program_for_nobody(program) : program;
  const pid_t pid = fork();
  if (pid == 0) {
    // Relative names of standard input and output are taken in `cwd`.
    if (chdir(cwd.c_str()) != 0) _exit(125);
    // A program that hangs is stopped by SIGALRM after a minute, so that its
    // test fails instead of waiting for ever.
    alarm(60);
    const std::string& stdout_path = options.output.empty() ? out_path : options.output;
    const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open(options.input.c_str(), O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(125);
    if (options.unprivileged && geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(125);
    for (const std::string& setting : options.env) {
      const size_t equals = setting.find('=');
      if (equals == std::string::npos) unsetenv(setting.c_str());
      else setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
    }
    if (options.address_space != 0) {
      const struct rlimit limit = {options.address_space, options.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    if (options.open_files != 0) {
      const struct rlimit limit = {options.open_files, options.open_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    exec_program(path, args);
  }
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

namespace {

std::string read_all(int fd) {
  std::string text;
  char block[4096];
  for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;) text.append(block, static_cast<size_t>(got));
  close(fd);
  return text;
}

}  // namespace

RunResult run_with_file_limit(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, size_t bytes) {
  // The console goes through pipes, which the limit does not apply to.
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {125, "", "", 0};
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    // Writing past the limit raises SIGXFSZ, or fails with EFBIG where the program ignores that
    // signal.
    const rlimit limit = {bytes, RLIM_INFINITY};
    if (in < 0 || chdir(cwd.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    alarm(60);  // a program that hangs is stopped, as by run_program
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    exec_program(program, args);
  }
  // read_all ends when no write end is open, so the parent must close its own copies or it would
  // wait for ever.
  close(out[1]);
  close(err[1]);
  RunResult result;
  // Read before waitpid, since a program blocked on a full pipe would never exit.
  result.out = read_all(out[0]);
  result.err = read_all(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int start_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    if (chdir(cwd.c_str()) != 0 || freopen("/dev/null", "r", stdin) == nullptr ||
        freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr)
      _exit(125);
    exec_program(program, args);
  }
  return pid;
}

int finish_program(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<int> run_at_once(const std::string& program, const std::vector<std::vector<std::string>>& runs,
                             const std::string& cwd) {
  std::vector<int> pids;
  for (const std::vector<std::string>& args : runs) pids.push_back(start_program(program, args, cwd));
  std::vector<int> statuses;
  for (int pid : pids) statuses.push_back(finish_program(pid));
  return statuses;
}

std::string make_scratch_dir() {
  // The programs run in a subdirectory; their console is captured beside it.
  const std::string dir = make_registered_dir() + "/work";
  if (mkdir(dir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + dir);
  return dir;
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string; file_exists tells the two apart.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  // Names come in the order of readdir, unsorted. A directory that cannot be opened gives the same
  // empty list as an empty one.
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Keeps whole strings in a map, trading speed for plainness. For "abab" it emits 97 and adds "ab"
// as 258, emits 98 and adds "ba" as 259, then matches "ab" and emits 258, and closes with 257.
std::vector<RefCode> reference_codes(const std::string& text) {
  std::vector<RefCode> codes;
  std::map<std::string, int> dictionary;
  int next = 258;
  int in_segment = 0;
  std::string current;
  size_t i = 0;
  while (i < text.size()) {
    if (current.empty()) {
      current = text.substr(i++, 1);
      continue;
    }
    const std::string longer = current + text[i];
    if (dictionary.count(longer) != 0) {
      current = longer;
      ++i;
      continue;
    }
    // Single bytes are not in the dictionary. The cast keeps bytes from 128 up from becoming
    // negative codes.
    const int code = current.size() == 1 ? static_cast<unsigned char>(current[0]) : dictionary[current];
    // The width follows from the count of data codes since the last clear, starting at 1, not from
    // the dictionary's size.
    codes.push_back({code, data_code_width(++in_segment), current});
    dictionary[longer] = next++;
    // Entries run from 258 to 4095, so the 3838th addition fills the table. text[i], the byte that
    // broke the match, is not yet consumed there.
    if (next < 4096) {
      current = text.substr(i++, 1);
      continue;
    }
    // Table full: the breaking byte as a literal, then CLEAR_CODE, both 13 bits.
    codes.push_back({static_cast<unsigned char>(text[i++]), 13});
    codes.push_back({256, 13});
    dictionary.clear();
    next = 258;
    in_segment = 0;
    current.clear();
  }
  if (!current.empty()) {
    const int code = current.size() == 1 ? static_cast<unsigned char>(current[0]) : dictionary[current];
    codes.push_back({code, data_code_width(++in_segment), current});
  }
  // The end code takes the width of the last data code, or 9 bits if the segment has none, as for
  // an empty text.
  codes.push_back({257, in_segment == 0 ? 9 : data_code_width(in_segment)});
  return codes;
}

std::string pack_codes(const std::vector<RefCode>& codes) {
  uint64_t bits = 0;
  for (const RefCode& c : codes) bits += static_cast<uint64_t>(c.width);
  // Codes are laid down lowest bit first. The size always leaves spare zero bits, a whole byte
  // when the count is a multiple of 8. An empty text gives 257 in 9 bits, which packs to the two
  // bytes 01 01.
  std::string out(bits / 8 + 1, '\0');
  uint64_t at = 0;
  for (const RefCode& c : codes) {
    for (int b = 0; b < c.width; ++b, ++at)
      if ((c.code >> b) & 1) out[at / 8] = static_cast<char>(out[at / 8] | (1 << (at % 8)));
  }
  return out;
}

uint32_t next_random(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

std::string random_bytes(size_t size, uint32_t seed, int alphabet) {
  std::string out(size, '\0');
  // The sequence depends on the seed alone, so runs repeat. A zero state would stay zero in
  // next_random; the + 1 keeps seed 0 clear of that.
  uint32_t x = seed * 2654435761u + 1;
  // An alphabet of 20 gives bytes 0 to 19; fewer values mean more repeats and longer dictionary
  // matches.
  for (char& c : out) c = static_cast<char>(next_random(&x) % static_cast<uint32_t>(alphabet));
  return out;
}

size_t threads_now() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}
