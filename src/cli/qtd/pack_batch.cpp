// qtd pack's batch: the jobs run on workers, fewer at once where
// descriptors or memory run short, and their messages and records printed
// in input order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/documents.h"
#include "cli/qtd/pack.h"
#include "cli/qtd/progress.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/records.h"

namespace {

// How often the progress line is rewritten.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(200);

// The jobs, taken in turn by the workers; the main thread prints each
// job's messages in input order as soon as it and those before it are done.
struct Batch {
  const PackSettings* settings;
  std::vector<PackJob>* jobs;
  std::vector<bool> done;
  size_t finished_count = 0;
  std::atomic<uint64_t> bytes_read{0};
  size_t next = 0;
  // Jobs running now, and how many may: lowered where a job runs short of
  // descriptors or memory while others run, so that a run which can
  // succeed one at a time does.
  long active = 0;
  long limit = 0;
  std::atomic<bool> lowered{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::condition_variable gate;
};

// Runs one job, again with fewer jobs at once where it ran short of
// descriptors or memory beside others.
// Tries of a job that ran short alone: the descriptors that other workers
// still keep from before are given back as they come to wait.
constexpr int ALONE_TRIES = 8;

void run_job(Batch* batch, PackJob* job, PlaceCache* places) {
  for (int alone = 0;;) {
    long crowd = 0;  // the most jobs running beside this one, itself included
    if (batch->lowered) places->release();
    {
      std::unique_lock<std::mutex> lock(batch->mutex);
      // Nor while it waits for its turn.
      if (batch->active >= batch->limit) places->release();
      batch->gate.wait(lock, [batch] { return batch->active < batch->limit; });
      crowd = ++batch->active;
    }
    try {
      pack_one(*batch->settings, job, &batch->bytes_read, places);
    } catch (const std::bad_alloc&) {
      job->messages.clear();
      job->short_of_resources = true;
      add_message(job, EXIT_MALFORMED, display(job->input) + ": out of memory");
    }
    bool again = false;
    {
      std::lock_guard<std::mutex> lock(batch->mutex);
      crowd = std::max(crowd, batch->active);
      if (job->short_of_resources) {
        batch->limit = std::max(1L, std::min(batch->limit, crowd - 1));
        batch->lowered = true;
        again = crowd > 1 || ++alone < ALONE_TRIES;
      }
      --batch->active;
    }
    batch->gate.notify_one();
    // Short of descriptors, a worker keeps none between its jobs.
    if (batch->lowered) places->release();
    if (!again) return;
    if (crowd == 1) std::this_thread::sleep_for(std::chrono::milliseconds(alone));
    // As it was before the try.
    batch->bytes_read -= std::min<uint64_t>(batch->bytes_read, job->input_size);
    job->status = EXIT_OK;
    job->messages.clear();
    job->error.clear();
    job->skipped = false;
    job->input_size = 0;
    job->info.reset();
    job->short_of_resources = false;
  }
}

void work(Batch* batch) {
  const size_t count = batch->jobs->size();
  PlaceCache places;
  for (size_t taken = 0; taken < count; ++taken) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(batch->mutex);
      if (batch->next == count) return;
      index = batch->next++;
    }
    run_job(batch, &(*batch->jobs)[index], &places);
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->done[index] = true;
    ++batch->finished_count;
    batch->finished.notify_all();
  }
}

// The size of the inputs, where every one is a regular file.
std::optional<uint64_t> input_bytes(const std::vector<PackJob>& jobs) {
  uint64_t total = 0;
  for (const PackJob& job : jobs) {
    struct stat info;
    if (is_standard(job.input) || fstatat(name_directory(*job.source), job.input, &info, 0) != 0 ||
        !S_ISREG(info.st_mode))
      return std::nullopt;
    total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

const char CHUNK_WARNING_END[] = "a viewer that reads one chunk shows only the first";

// The chunk warning: a line per document for one input, one line for a
// batch (naming the documents with -v).
void warn_of_chunks(const PackSettings& settings, const std::vector<PackJob>& jobs) {
  if (!settings.warnings) return;
  std::string names;
  size_t count = 0;
  for (const PackJob& job : jobs) {
    if (!warned_of_chunks(job)) continue;
    ++count;
    names += (names.empty() ? "" : ", ") + displayable(display(job.input).c_str());
  }
  if (count == 0) return;
  if (jobs.size() == 1) {
    std::fprintf(stderr, "qtd: %s: warning: the payload of %llu bytes takes %llu chunks of at most %u bytes; %s\n",
                 names.c_str(), static_cast<unsigned long long>(jobs[0].info->payload_size),
                 static_cast<unsigned long long>(jobs[0].info->chunk_count), QTD_CHUNK_SIZE, CHUNK_WARNING_END);
    return;
  }
  std::fprintf(stderr, "qtd: warning: %zu %s several chunks of at most %u bytes; %s of each%s%s\n", count,
               count == 1 ? "document takes" : "documents take", QTD_CHUNK_SIZE, CHUNK_WARNING_END,
               settings.verbose ? ": " : "; -v names them",
               settings.verbose ? names.c_str() : "");
}

}  // namespace

// The threads a batch of `jobs` inputs runs on: -j N, else the CPUs.
long worker_count(const PackSettings& settings, size_t jobs) {
  const long asked = settings.jobs > 0 ? settings.jobs : static_cast<long>(qtd_available_threads());
  return std::min<long>(asked, static_cast<long>(jobs));
}

int run_batch(const PackSettings& settings, std::vector<PackJob>* jobs) {
  Batch batch;
  batch.settings = &settings;
  batch.jobs = jobs;
  batch.done.assign(jobs->size(), false);
  // Started before the workers: its signal handlers, which clear the line,
  // must come before the output layer's, which a worker's first output
  // installs and which would keep them out.
  Progress progress;
  const bool shown = !settings.quiet && jobs->size() > 1 && isatty(STDERR_FILENO) == 1;
  const std::optional<uint64_t> bytes = shown ? input_bytes(*jobs) : std::nullopt;
  progress_start(&progress, shown, jobs->size(), bytes.value_or(0), bytes.has_value());

  const long wanted = worker_count(settings, jobs->size());
  batch.limit = std::max(1L, wanted);
  std::vector<std::thread> workers;
  try {
    for (long k = 0; k < wanted; ++k) workers.emplace_back(work, &batch);
  } catch (const std::system_error&) {
    // Fewer threads than asked for; with none the main thread works alone.
  }
  if (workers.empty()) work(&batch);

  int status = EXIT_OK;
  for (size_t i = 0; i < jobs->size(); ++i) {
    {
      std::unique_lock<std::mutex> lock(batch.mutex);
      while (!batch.done[i]) {
        batch.finished.wait_for(lock, PROGRESS_EVERY);
        const size_t finished = batch.finished_count;
        lock.unlock();
        progress_show(progress, finished, batch.bytes_read);
        lock.lock();
      }
    }
    PackJob& job = (*jobs)[i];
    if (!job.messages.empty()) {
      progress_clear();
      std::fputs(job.messages.c_str(), stderr);
    }
    if (settings.records != nullptr) settings.records->add(pack_record(job));
    status = std::max(status, job.status);
    // Printed: what only the printing needed goes (the chunk warning at
    // the end needs the summary alone).
    std::string().swap(job.messages);
    std::string().swap(job.error);
    std::string().swap(job.refusal);
  }
  progress_clear();
  for (std::thread& worker : workers) worker.join();
  warn_of_chunks(settings, *jobs);
  return status;
}


