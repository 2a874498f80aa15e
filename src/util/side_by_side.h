#pragma once
// Independent tasks run on a few threads at once, the calling thread among
// them. Used where one call has separate structures to write (a bulk load's
// attributes): each task must touch only what no other task touches.
//
// The helpers run native code only: no Python, no engine gate, no lock that
// the calling thread holds. A helper that cannot be started is no error: its
// share runs on the threads that did start.

#include <cstddef>
#include <memory>

#include "absl/functional/function_ref.h"

namespace qm {

/// How many threads work side by side at most (the calling thread included):
/// the machine's cores, capped at four, at least one.
unsigned side_by_side_threads();

/// Runs task(0) .. task(count - 1), each exactly once, on up to `threads`
/// threads, and returns when every one has ended. Tasks are taken in index
/// order. A task that throws stops the rest from being started; its exception
/// is rethrown here once every thread has stopped (the first one, when several
/// throw).
void run_side_by_side(size_t count, unsigned threads, absl::FunctionRef<void(size_t)> task);

/// The same, with one more task, `pinned`, that only a helper runs (it takes
/// locks that the calling thread must not wait for while it holds what it
/// holds); the first helper to start takes it before any other. Returns
/// whether it ran: false when no helper could be started, and the caller
/// then runs it itself once it may.
bool run_side_by_side(size_t count, unsigned threads, absl::FunctionRef<void(size_t)> task,
                      absl::FunctionRef<void()> pinned);

/// Tasks started on helper threads while the calling thread goes on with
/// other work; finish() then runs on the calling thread what no helper has
/// taken yet and waits for the rest. The callables must outlive finish() (or
/// the destructor, which stops the helpers taking more and waits for them,
/// dropping any failure).
class SideBySide {
 public:
  SideBySide();
  ~SideBySide();
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  /// Starts task(0) .. task(count - 1), and `pinned` (when given) before any
  /// other, on up to `threads` - 1 helpers (at least one when `pinned` is
  /// given and `threads` allows two). A helper that cannot be started is no
  /// error: finish() runs its share.
  void start(size_t count, unsigned threads, absl::FunctionRef<void(size_t)> task,
             const absl::FunctionRef<void()>* pinned = nullptr);
  /// Runs the tasks no helper took, waits for the helpers and rethrows the
  /// first failure. Returns whether `pinned` ran (false when no helper
  /// started). Nothing to do when nothing was started.
  bool finish();
  /// Runs the tasks no helper took, as finish() does, but returns without
  /// waiting for the helpers (a failure is rethrown by finish()).
  void help();
  /// Whether every task has been taken (or a failure stopped them) and
  /// every helper has stopped: finish() then runs and waits for nothing.
  /// False when nothing was started.
  bool settled() const;
  bool started() const { return state_ != nullptr; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Hands the pages the allocator holds free back to the system. Memory that
/// helpers allocated comes from heaps of their own, which keep what is freed
/// into them: a caller that ran a large job side by side calls this once its
/// scratch is gone. A few milliseconds on a heap of gigabytes.
void return_free_memory() noexcept;

}  // namespace qm
