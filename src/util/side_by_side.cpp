/*
 * Shares numbered tasks between the calling thread and helper threads through one atomic counter.
 * start() builds a State and launches helpers into State::work(); finish() runs the same loop on
 * the calling thread, joins the helpers and rethrows the first stored exception. A failure sets a
 * flag that is read before another index is taken, so running tasks end but no new ones begin.
 */
#include "util/side_by_side.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "absl/container/inlined_vector.h"

namespace qm {

unsigned side_by_side_threads() {
  static const unsigned threads = [] {
    // The cores this process may run on (an affinity mask or a cpuset may
    // allow fewer than the machine has).
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    // If the call fails, the hardware count stands; that may be 0 when unknown, which the clamp
    // raises to 1.
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::clamp(cores, 1u, 4u);
  }();
  return threads;
}

struct SideBySide::State {
  State(size_t count, absl::FunctionRef<void(size_t)> task, const absl::FunctionRef<void()>* pinned)
      : count(count), task(task), pinned(pinned) {}

  void note_failure() noexcept {
    std::lock_guard<std::mutex> hold(first_failure_lock);
    // Later failures are dropped. finish() reads the pointer without the lock, after joining every
    // helper.
    if (!first_failure) first_failure = std::current_exception();
    failed.store(true, std::memory_order_relaxed);
  }
  void work(bool helper) noexcept {
    // The exchange lets one helper through; the calling thread passes false and never runs
    // `pinned`.
    if (helper && pinned != nullptr && !pinned_taken.exchange(true, std::memory_order_relaxed) &&
        !failed.load(std::memory_order_relaxed)) {
      try {
        (*pinned)();
      } catch (...) {
        note_failure();
        return;
      }
    }
    while (!failed.load(std::memory_order_relaxed)) {
      // The counter runs past the end: with count 3 and two threads, 3 and 4 can be drawn, and
      // each ends its loop.
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count) return;
      try {
        task(k);
      } catch (...) {
        note_failure();
        return;
      }
    }
  }
  void join() noexcept {
    for (std::thread& helper : helpers) helper.join();
  }

  const size_t count;
  const absl::FunctionRef<void(size_t)> task;
  const absl::FunctionRef<void()>* const pinned;
  std::atomic<size_t> next{0};
  std::atomic<bool> pinned_taken{false};
  std::atomic<bool> failed{false};
  std::atomic<size_t> stopped{0};  // helpers that have left work()
  std::mutex first_failure_lock;
  std::exception_ptr first_failure;
  absl::InlinedVector<std::thread, 3> helpers;
};

SideBySide::SideBySide() = default;

SideBySide::~SideBySide() {
  if (state_ == nullptr) return;
  state_->failed.store(true, std::memory_order_relaxed);  // no more tasks taken
  // Helpers reach State through a raw pointer, so they must end before it is freed.
  state_->join();
}

void SideBySide::start(size_t count, unsigned threads, absl::FunctionRef<void(size_t)> task,
                       const absl::FunctionRef<void()>* pinned) {
  if (state_ != nullptr) finish();
  state_ = std::make_unique<State>(count, task, pinned);
  // The pinned task needs a helper of its own, whatever `count` is.
  const size_t tasks = count + (pinned != nullptr ? 1 : 0);
  // 4 threads and 2 tasks give 1 helper, as the caller is the other thread. With no tasks or no
  // threads the minimum is 0, and subtracting 1 would wrap around.
  size_t helpers_wanted = std::min<size_t>(threads, tasks) - (tasks == 0 || threads == 0 ? 0 : 1);
  if (pinned != nullptr && threads >= 2) helpers_wanted = std::max<size_t>(helpers_wanted, 1);  // even with no other task
  for (size_t h = 0; h < helpers_wanted; ++h) {
    try {
      state_->helpers.emplace_back([state = state_.get()] {
        state->work(true);
        // Pairs with the acquire load in settled(): whoever sees the full count also sees what the
        // helpers wrote.
        state->stopped.fetch_add(1, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones running take its share
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

bool SideBySide::finish() {
  if (state_ == nullptr) return true;
  // Moving State out first leaves the object ready for another start(), even when the rethrow
  // below is taken.
  const std::unique_ptr<State> state = std::move(state_);
  state->work(false);
  state->join();
  if (state->first_failure) std::rethrow_exception(state->first_failure);
  return !state->helpers.empty();
}

void SideBySide::help() {
  if (state_ != nullptr) state_->work(false);
}

bool SideBySide::settled() const {
  if (state_ == nullptr) return false;
  const bool taken = state_->next.load(std::memory_order_acquire) >= state_->count ||
                     state_->failed.load(std::memory_order_acquire);
  // Without helpers this compares 0 with 0, so `taken` alone decides.
  return taken && state_->stopped.load(std::memory_order_acquire) == state_->helpers.size();
}

namespace {

bool run_tasks(size_t count, unsigned threads, absl::FunctionRef<void(size_t)> task,
               const absl::FunctionRef<void()>* pinned) {
  SideBySide run;
  run.start(count, threads, task, pinned);
  return run.finish();
}

}  // namespace

void run_side_by_side(size_t count, unsigned threads, absl::FunctionRef<void(size_t)> task) {
  run_tasks(count, threads, task, nullptr);
}

bool run_side_by_side(size_t count, unsigned threads, absl::FunctionRef<void(size_t)> task,
                      absl::FunctionRef<void()> pinned) {
  return run_tasks(count, threads, task, &pinned);
}

void return_free_memory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace qm
