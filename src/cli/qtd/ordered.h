// Work on several threads, handed back in order: the reading commands and
// unpack do each input's file work (open, read, decode, write) on workers
// and print what became of it on the calling thread, input by input, so
// that what they print is the same on any number of threads. Internal to
// src/cli/qtd.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/qtd/inputs.h"
#include "cli/qtd/qtd_commands.h"

// How the batches hand their jobs to workers: in runs of consecutive jobs,
// each worker taking about RUNS_A_WORKER of them, never more than
// MOST_JOBS_IN_HAND jobs in hand; the thread that prints waits for up to
// AWAITED_AT_ONCE jobs of a run at once. Runs of up to RUN_OF_DOCUMENTS
// serve the commands whose jobs each hold little once worked on.
inline constexpr size_t RUNS_A_WORKER = 8;
inline constexpr size_t MOST_JOBS_IN_HAND = 8192;
inline constexpr size_t AWAITED_AT_ONCE = 16;
inline constexpr size_t RUN_OF_DOCUMENTS = 256;

// The -j option of unpack and the reading commands, as pack has it.
inline constexpr OptionSpec JOBS_OPTION = {'j', 'j', "jobs", OptionValue::TEXT, "N",
                                           "read up to N documents at once; default: the CPUs available"};

// The workers -j asks for on `line` (the CPUs available where it is not
// given); 0 after the usage error of a value that is no number of jobs
// from 1 to 1024, with *status set.
inline long jobs_wanted(const char* command, const CommandLine& line, int* status) {
  long jobs = static_cast<long>(qtd_available_threads());
  for (const GivenOption& given : line.options) {
    if (given.row->id != 'j') continue;
    const char* value = given.value.c_str();
    char* end = nullptr;
    errno = 0;
    jobs = std::strtol(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || jobs < 1 || jobs > 1024) {
      *status = usage_error(command, std::string("-j: '") + value + "' is not a number of jobs from 1 to 1024");
      return 0;
    }
  }
  return jobs;
}

// Runs `work` on each job given to add(), on up to `workers` threads of
// its own, each with a PlaceCache of its own, at most a bounded number of
// jobs ahead of the one next() hands back; next() gives the jobs back in
// the order they were added. With one worker (or where no thread can be
// started) each job is worked on the calling thread as it is added.
//
// The jobs go to the workers in runs of consecutive ones, up to
// `longest_run` (1: one at a time): one hand-over a run, and workers that
// mostly work in different directories rather than all wait for the lock
// of one. Longer runs mean more jobs in hand, so a command whose jobs
// hold much while they wait keeps them at one.
template <class Job>
class OrderedWork {
 public:
  using Work = std::function<void(Job* job, PlaceCache* places)>;
  OrderedWork(long workers, Work work, size_t longest_run = 1) : work_(std::move(work)) {
    workers_ = static_cast<size_t>(std::max(1L, workers));
    longest_run_ = std::clamp<size_t>(MOST_JOBS_IN_HAND / (2 * workers_), 1, std::max<size_t>(1, longest_run));
    // Far enough ahead that a long document does not hold the others
    // up, and few enough that what the jobs keep stays small.
    limit_ = workers > 1 ? std::max<size_t>(std::min<size_t>(16 * workers_, 64), 2 * workers_ * longest_run_) : 1;
    try {
      for (long k = 0; workers > 1 && k < workers; ++k) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for; with none the calling thread works.
    }
  }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;
  ~OrderedWork() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    wanted_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  // True while add() takes another job without waiting for next().
  bool room() const { return queue_.size() < limit_; }
  void add(Job job) {
    auto slot = std::make_unique<Slot>();
    slot->job = std::move(job);
    if (threads_.empty()) {
      work_(&slot->job, &places_);
      slot->done = true;
      queue_.push_back(std::move(slot));
      return;
    }
    pending_.push_back(slot.get());
    queue_.push_back(std::move(slot));
    ++added_;
    // Runs grow with the jobs seen, so that a few jobs still spread over
    // every worker.
    const size_t run = std::clamp<size_t>(added_ / (RUNS_A_WORKER * workers_), 1, longest_run_);
    if (pending_.size() >= run) hand_over();
  }
  // The oldest job once it is done; false when none is left.
  bool next(Job* job) {
    if (queue_.empty()) return false;
    Slot* oldest = queue_.front().get();
    if (!oldest->done) {
      if (!pending_.empty()) hand_over();
      // A run's jobs are done in turn: waiting for a few more of the
      // oldest's run costs one wake-up for them all.
      Slot* awaited = oldest->awaited;
      std::unique_lock<std::mutex> lock(mutex_);
      watched_ = awaited;
      finished_.wait(lock, [awaited] { return awaited->done.load(); });
      watched_ = nullptr;
    }
    *job = std::move(oldest->job);
    queue_.pop_front();
    return true;
  }
  // Adds each job `make` gives (true with *job made; false once none is
  // left) and hands each finished one, in order, to `print`, which returns
  // false to stop there; the jobs left after a stop go to `drop` unprinted.
  template <class Make, class Print, class Drop>
  void run(Make make, Print print, Drop drop) {
    Job done;
    bool going = true;
    for (Job job; going && make(&job);) {
      while (going && !room() && next(&done)) going = print(&done);
      if (going) add(std::move(job));
    }
    while (going && next(&done)) going = print(&done);
    while (next(&done)) drop(&done);
  }
  // Whether the jobs run on workers of their own.
  bool threaded() const { return !threads_.empty(); }
  // The calling thread's own PlaceCache, for the work it does itself.
  PlaceCache* places() { return &places_; }

 private:
  struct Slot {
    Job job;
    std::atomic<bool> done{false};
    Slot* awaited = this;  // the job of its run whose end next() waits for
  };
  void hand_over() {
    for (size_t k = 0; k < pending_.size(); ++k)
      pending_[k]->awaited = pending_[std::min(k + AWAITED_AT_ONCE, pending_.size()) - 1];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.push_back(std::move(pending_));
    }
    pending_.clear();
    wanted_.notify_one();
  }
  void serve() {
    PlaceCache places;
    for (;;) {
      std::vector<Slot*> run;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wanted_.wait(lock, [this] { return closing_ || !runs_.empty(); });
        if (runs_.empty()) return;
        run = std::move(runs_.front());
        runs_.pop_front();
      }
      for (Slot* slot : run) {
        work_(&slot->job, &places);
        slot->done = true;
        // The calling thread is told only when it waits for this one.
        if (watched_ == slot) {
          { std::lock_guard<std::mutex> lock(mutex_); }
          finished_.notify_one();
        }
      }
    }
  }
  Work work_;
  size_t workers_ = 1;
  size_t longest_run_ = 1;
  size_t limit_ = 1;
  size_t added_ = 0;
  std::deque<std::unique_ptr<Slot>> queue_;  // every job not yet handed back, in order
  std::vector<Slot*> pending_;               // the run not yet handed over
  std::deque<std::vector<Slot*>> runs_;      // runs no worker has taken yet
  std::atomic<Slot*> watched_{nullptr};      // the job the calling thread waits for
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::condition_variable finished_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
  PlaceCache places_;
};
