/*
 * Keeps one status line on standard error up to date while a batch runs. progress_start records
 * the totals and the start time, progress_show rewrites the line, and progress_clear erases it
 * before other output. The flag `shown` links these calls to the signal handler, which erases the
 * line itself if a signal ends the run.
 */
#include "cli/qtd/progress.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "file/file.h"

namespace {

// How long a batch runs before it shows its progress.
constexpr auto SHOW_AFTER = std::chrono::milliseconds(1000);
constexpr int CLEAR_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char CLEAR[] = "\r\033[K";

// Read by the signal handler, hence atomic.
std::atomic<bool> shown{false};

void on_signal(int sig) {
  // The signal is blocked while its handler runs, so raise() only leaves it pending; it ends the
  // process by the default action once the handler returns.
  const int saved = errno;
  if (shown.load()) {
    // write() may be called from a signal handler, stdio may not; the -1 leaves out the
    // terminating NUL.
    const ssize_t ignored = write(STDERR_FILENO, CLEAR, sizeof CLEAR - 1);
    (void)ignored;
  }
  output_remove_pending();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

// Only where no other handler was chosen; the output layer's own is then
// not installed, so this one also removes the pending outputs.
void install_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : CLEAR_SIGNALS) sigaddset(&action.sa_mask, sig);
  for (int sig : CLEAR_SIGNALS) {
    struct sigaction old = {};
    // A signal that is ignored, as under nohup, stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL)
      sigaction(sig, &action, nullptr);
  }
}

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

void progress_start(Progress* progress, bool enabled, size_t files, uint64_t bytes, bool bytes_known) {
  *progress = {enabled, files, bytes, bytes_known, std::chrono::steady_clock::now()};
  if (enabled) install_handlers();
}

std::string progress_line(const Progress& progress, size_t files_done, uint64_t bytes_done, double seconds) {
  const double speed = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
  std::string line = "qtd: " + std::to_string(files_done) + " of " + std::to_string(progress.files) + " files, " +
                     mebibytes(bytes_done);
  if (progress.bytes_known) line += " of " + mebibytes(progress.bytes);
  line += " MiB, " + mebibytes(static_cast<uint64_t>(speed)) + " MiB/s";
  // Without the last test the unsigned subtraction could wrap round.
  if (progress.bytes_known && speed > 0 && bytes_done <= progress.bytes) {
    // Rounded to the nearest second: 90 MiB left at 1 MiB/s prints "1:30 left".
    const auto left = static_cast<unsigned long long>(static_cast<double>(progress.bytes - bytes_done) / speed + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, ", %llu:%02llu left", left / 60, left % 60);
    line += text;
  }
  return line;
}

void progress_show(const Progress& progress, size_t files_done, uint64_t bytes_done) {
  const auto elapsed = std::chrono::steady_clock::now() - progress.start;
  if (!progress.enabled || elapsed < SHOW_AFTER) return;
  const std::string line =
      progress_line(progress, files_done, bytes_done, std::chrono::duration<double>(elapsed).count());
  // Marked first, so that a signal that comes while it is written clears it.
  shown = true;
  // The erase after the text removes the tail of a longer earlier line.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

void progress_clear() {
  // Taking and resetting the flag in one step makes a repeated call print nothing.
  if (!shown.exchange(false)) return;
  std::fputs(CLEAR, stderr);
  std::fflush(stderr);
}
