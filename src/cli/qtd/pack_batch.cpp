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
#include "cli/qtd/ordered.h"
#include "cli/qtd/progress.h"
#include "cli/qtd/qtd_commands.h"
#include "cli/qtd/records.h"

namespace {

// How often the progress line is rewritten.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(200);
// A worker takes the jobs in runs of consecutive ones, so that the workers
// mostly work in different directories, as separate runs of one directory
// each would, rather than all wait for the lock of the same one: up to
// LONGEST_RUN jobs, and runs short enough that each worker has a few.
constexpr size_t LONGEST_RUN = 512;
// The jobs in hand: two runs a worker, so that a long text does not hold
// the others up.
constexpr size_t RUNS_IN_HAND = 2;
constexpr size_t LEAST_WINDOW = 64;
// Workers waiting for room are woken once this many jobs are printed.
constexpr size_t ROOM_EVERY = 16;
static_assert(AWAITED_AT_ONCE <= LEAST_WINDOW);
constexpr size_t NO_JOB = SIZE_MAX;


size_t run_length(size_t jobs, long workers) {
  const size_t longest = std::clamp<size_t>(MOST_JOBS_IN_HAND / (RUNS_IN_HAND * static_cast<size_t>(workers)), 1, LONGEST_RUN);
  return std::clamp<size_t>(jobs / (static_cast<size_t>(workers) * RUNS_A_WORKER), 1, longest);
}

// A job and its input, in the window of jobs in hand.
struct Slot {
  Input input;
  PackJob job;
  std::atomic<bool> done{false};
};

// The jobs, taken in turn by the workers, each made as it is taken; the
// main thread prints each job's messages in input order as soon as it and
// those before it are done, then drops it. Job i lies in window[i % size]:
// a worker takes it once job i - size is printed.
struct Batch {
  const PackSettings* settings;
  const InputList* inputs;
  const OutputOf* output_of;
  const Refusals* refusals;
  size_t count = 0;
  size_t run = 1;  // jobs a worker takes at once
  std::vector<Slot> window;
  std::atomic<size_t> next_run{0};  // the next run a worker takes
  std::atomic<size_t> printed{0};  // the jobs printed and dropped
  std::atomic<long> waiting_for_room{0};  // workers waiting for a slot (room)
  std::atomic<size_t> watched{NO_JOB};  // the job the main thread waits for
  std::atomic<size_t> finished_count{0};
  std::atomic<uint64_t> bytes_read{0};
  // Jobs running now, and how many may once lowered (where a job runs
  // short of descriptors or memory while others run), so that a run which
  // can succeed one at a time does.
  std::atomic<long> active{0};
  long limit = 0;
  std::atomic<bool> lowered{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::condition_variable gate;
  std::condition_variable room;
  explicit Batch(size_t slots) : window(slots) {}
};

// Makes job i of the batch in `slot`: its input, its output and what was
// found of it before the run.
void make_job(const Batch& batch, size_t i, Slot* slot) {
  slot->input = batch.inputs->at(i);
  PackJob& job = slot->job;
  job = PackJob();
  job.input = slot->input.path.c_str();
  job.source = &slot->input;
  if (slot->input.faulty()) {
    // A name that gave no file: said in its turn, with its record.
    if (slot->input.fault_status == EXIT_OK) job.left_out = slot->input.fault;
    job.refusal = slot->input.path + ": " + slot->input.fault;
    job.refusal_status = slot->input.fault_status;
    return;
  }
  job.output = (*batch.output_of)(i, slot->input);
  const auto refused = batch.refusals->find(i);
  if (refused != batch.refusals->end()) {
    job.refusal = refused->second.line;
    job.refusal_status = refused->second.status;
  }
}

// Tries of a job that ran short alone: the descriptors that other workers
// still keep from before are given back as they come to wait.
constexpr int ALONE_TRIES = 8;

// Runs one job, again with fewer jobs at once where it ran short of
// descriptors or memory beside others.
// Job i is made in `slot` at each try, so that memory that runs short
// for it is a failure of the job, tried again with fewer at once.
void run_job(Batch* batch, size_t i, Slot* slot, PlaceCache* places) {
  PackJob* job = &slot->job;
  for (int alone = 0;;) {
    long crowd = 0;  // the most jobs running beside this one, itself included
    if (!batch->lowered) {
      crowd = ++batch->active;
    } else {
      // Nor while it waits for its turn.
      places->release();
      std::unique_lock<std::mutex> lock(batch->mutex);
      batch->gate.wait(lock, [batch] { return batch->active < batch->limit; });
      crowd = ++batch->active;
    }
    try {
      make_job(*batch, i, slot);
      pack_one(*batch->settings, job, &batch->bytes_read, places);
    } catch (const std::bad_alloc&) {
      job->messages.clear();
      job->short_of_resources = true;
      const std::string name = job->input != nullptr ? display(job->input) : "input " + std::to_string(i + 1);
      add_message(job, EXIT_MALFORMED, name + ": out of memory");
    }
    bool again = false;
    if (job->short_of_resources) {
      std::lock_guard<std::mutex> lock(batch->mutex);
      crowd = std::max(crowd, batch->active.load());
      batch->limit = std::max(1L, std::min(batch->limit, crowd - 1));
      batch->lowered = true;
      again = crowd > 1 || ++alone < ALONE_TRIES;
    }
    --batch->active;
    if (batch->lowered) {
      { std::lock_guard<std::mutex> lock(batch->mutex); }
      batch->gate.notify_one();
      // Short of descriptors, a worker keeps none between its jobs.
      places->release();
    }
    if (!again) return;
    if (crowd == 1) std::this_thread::sleep_for(std::chrono::milliseconds(alone));
    // As it was before the try; the job itself is made again.
    batch->bytes_read -= std::min<uint64_t>(batch->bytes_read, job->input_size);
  }
}

void work(Batch* batch) {
  PlaceCache places;
  const size_t slots = batch->window.size();
  for (;;) {
    const size_t begin = batch->next_run++ * batch->run;
    if (begin >= batch->count) return;
    for (size_t i = begin; i < std::min(batch->count, begin + batch->run); ++i) {
      // Room for it: the job that held its slot is printed.
      if (i >= batch->printed + slots) {
        std::unique_lock<std::mutex> lock(batch->mutex);
        ++batch->waiting_for_room;
        batch->room.wait(lock, [batch, i, slots] { return i < batch->printed + slots; });
        --batch->waiting_for_room;
      }
      Slot& slot = batch->window[i % slots];
      run_job(batch, i, &slot, &places);
      slot.done = true;
      ++batch->finished_count;
      if (batch->watched == i) {
        { std::lock_guard<std::mutex> lock(batch->mutex); }
        batch->finished.notify_one();
      }
    }
  }
}

// The size of the inputs, where every one is a regular file.
std::optional<uint64_t> input_bytes(const InputList& inputs) {
  uint64_t total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input input = inputs.at(i);
    struct stat info;
    if (input.faulty() || input.path == "-" || fstatat(name_directory(input), input.path.c_str(), &info, 0) != 0 ||
        !S_ISREG(info.st_mode))
      return std::nullopt;
    total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

const char CHUNK_WARNING_END[] = "a viewer that reads one chunk shows only the first";

// The documents that earn the chunk warning, gathered as they are printed.
struct ChunkWarnings {
  size_t count = 0;
  std::string names;  // with -v, or for a batch of one
  qtd_document_info first{};
};

void note_chunks(const PackSettings& settings, size_t jobs, const PackJob& job, ChunkWarnings* warnings) {
  if (!settings.warnings || !warned_of_chunks(job)) return;
  if (warnings->count++ == 0) warnings->first = *job.info;
  if (settings.verbose || jobs == 1)
    warnings->names += (warnings->names.empty() ? "" : ", ") + displayable(display(job.input).c_str());
}

// The chunk warning: a line per document for one input, one line for a
// batch (naming the documents with -v).
void warn_of_chunks(const PackSettings& settings, size_t jobs, const ChunkWarnings& warnings) {
  const size_t count = warnings.count;
  if (count == 0) return;
  if (jobs == 1) {
    std::fprintf(stderr, "qtd: %s: warning: the payload of %llu bytes takes %llu chunks of at most %u bytes; %s\n",
                 warnings.names.c_str(), static_cast<unsigned long long>(warnings.first.payload_size),
                 static_cast<unsigned long long>(warnings.first.chunk_count), QTD_CHUNK_SIZE, CHUNK_WARNING_END);
    return;
  }
  std::fprintf(stderr, "qtd: warning: %zu %s several chunks of at most %u bytes; %s of each%s%s\n", count,
               count == 1 ? "document takes" : "documents take", QTD_CHUNK_SIZE, CHUNK_WARNING_END,
               settings.verbose ? ": " : "; -v names them", settings.verbose ? warnings.names.c_str() : "");
}

}  // namespace

// The threads a batch of `jobs` inputs runs on: -j N, else the CPUs.
long worker_count(const PackSettings& settings, size_t jobs) {
  const long asked = settings.jobs > 0 ? settings.jobs : static_cast<long>(qtd_available_threads());
  return std::min<long>(asked, static_cast<long>(jobs));
}

int run_batch(const PackSettings& settings, const InputList& inputs, const OutputOf& output_of,
              const Refusals& refusals) {
  const long wanted = std::max(1L, worker_count(settings, inputs.size()));
  const size_t run = run_length(inputs.size(), wanted);
  Batch batch(std::max(LEAST_WINDOW, RUNS_IN_HAND * run * static_cast<size_t>(wanted)));
  batch.run = run;
  batch.settings = &settings;
  batch.inputs = &inputs;
  batch.output_of = &output_of;
  batch.refusals = &refusals;
  batch.count = inputs.size();
  // Started before the workers: its signal handlers, which clear the line,
  // must come before the output layer's, which a worker's first output
  // installs and which would keep them out.
  Progress progress;
  const bool shown = !settings.quiet && inputs.size() > 1 && isatty(STDERR_FILENO) == 1;
  const std::optional<uint64_t> bytes = shown ? input_bytes(inputs) : std::nullopt;
  progress_start(&progress, shown, inputs.size(), bytes.value_or(0), bytes.has_value());

  batch.limit = std::max(1L, wanted);
  std::vector<std::thread> workers;
  try {
    for (long k = 0; k < wanted; ++k) workers.emplace_back(work, &batch);
  } catch (const std::system_error&) {
    // Fewer threads than asked for; with none the main thread works alone.
  }
  // Without a thread of its own, each job is worked on in its turn.
  const bool alone = workers.empty();
  PlaceCache places;

  int status = EXIT_OK;
  ChunkWarnings warnings;
  const size_t slots = batch.window.size();
  for (size_t i = 0; i < inputs.size(); ++i) {
    Slot& slot = batch.window[i % slots];
    if (alone) {
      run_job(&batch, i, &slot, &places);
      slot.done = true;
    }
    if (!slot.done) {
      // A run's jobs are done in turn: waiting for a few more of this one's
      // run costs one wake-up for them all.
      const size_t run_end = std::min(inputs.size(), (i / batch.run + 1) * batch.run);
      const size_t awaited = std::min(run_end, i + AWAITED_AT_ONCE) - 1;
      const Slot& last = batch.window[awaited % slots];
      std::unique_lock<std::mutex> lock(batch.mutex);
      // Those waiting for room get it before the main thread sleeps.
      if (batch.waiting_for_room > 0) batch.room.notify_all();
      batch.watched = awaited;
      while (!last.done) {
        if (!shown) {
          batch.finished.wait(lock);
          continue;
        }
        batch.finished.wait_for(lock, PROGRESS_EVERY);
        lock.unlock();
        progress_show(progress, batch.finished_count, batch.bytes_read);
        lock.lock();
      }
      batch.watched = NO_JOB;
    }
    PackJob& job = slot.job;
    if (!job.messages.empty()) {
      progress_clear();
      std::fputs(job.messages.c_str(), stderr);
    }
    if (settings.records != nullptr) settings.records->add(pack_record(job));
    status = std::max(status, job.status);
    note_chunks(settings, inputs.size(), job, &warnings);
    // Printed: the job goes, and its slot takes the job `slots` further on.
    job = PackJob();
    slot.input = Input();
    slot.done = false;
    // Workers waiting for room are woken a few times a window, not at
    // every job printed.
    if (++batch.printed % ROOM_EVERY == 0 && batch.waiting_for_room > 0) {
      { std::lock_guard<std::mutex> lock(batch.mutex); }
      batch.room.notify_all();
    }
  }
  progress_clear();
  for (std::thread& worker : workers) worker.join();
  warn_of_chunks(settings, inputs.size(), warnings);
  return status;
}
