#include "binding/gil.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "binding/ref.h"
#include "util/oom.h"

namespace qm::py {

namespace {

struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> pending;
  std::atomic<bool> nonempty{false};
};

DeferredQueue& queue() {
  static auto* q = new DeferredQueue();  // lives until the process ends
  return *q;
}

thread_local int defer_depth = 0;

// Threads with an outermost DeferScope open (see DeferScope::engine_idle).
std::atomic<int> calls_in_engine{0};

}  // namespace

DeferScope::DeferScope() {
  if (defer_depth == 0) {
    // The engine is entered here: it starts only with the emergency reserve
    // in place, so that the first allocation failure inside it is
    // survivable. A covered failure nobody reported belongs to a call that
    // completed.
    (void)oom::covered_failure();
    if (!oom::ensure_reserve()) oom::fail();
    calls_in_engine.fetch_add(1, std::memory_order_seq_cst);
  }
  ++defer_depth;
}
DeferScope::~DeferScope() {
  // Released once the call can change no index any more: a collector that
  // then sees the engine idle sees everything the call did.
  if (--defer_depth == 0) calls_in_engine.fetch_sub(1, std::memory_order_release);
}
bool DeferScope::active() { return defer_depth > 0; }
bool DeferScope::engine_idle() { return calls_in_engine.load(std::memory_order_acquire) == 0; }

void decref_or_defer(PyObject* p) noexcept {
  if (defer_depth == 0 && gil_held()) {
    Py_DECREF(p);
    return;
  }
  DeferredQueue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  try {
    q.pending.push_back(p);
  } catch (const std::bad_alloc&) {
    try {
      oom::Completion completing;  // the queue grows on the engine's reserve
      q.pending.push_back(p);
    } catch (const std::bad_alloc&) {
      // No memory at all: the reference leaks, which is better than
      // releasing it where finalisers must not run.
      return;
    }
  }
  q.nonempty.store(true, std::memory_order_release);
}

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the forced unwind of pthread_exit gets here: the interpreter is
    // exiting and ends this thread. Leaving this handler would have to
    // rethrow; the thread never leaves it. (Caught as `...`: the forced
    // unwind has no exception object to bind a reference to.)
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

void reset_deferred_queue_in_child() noexcept {
  new (&queue().mutex) std::mutex();
  calls_in_engine.store(defer_depth > 0 ? 1 : 0, std::memory_order_relaxed);
}

void drain_deferred_decrefs() noexcept {
  DeferredQueue& q = queue();
  if (!q.nonempty.load(std::memory_order_acquire)) return;
  // A finaliser run below may queue more; loop until the queue stays empty.
  std::vector<PyObject*> batch;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      if (q.pending.empty()) {
        q.nonempty.store(false, std::memory_order_release);
        return;
      }
      batch.swap(q.pending);
    }
    for (PyObject* p : batch) Py_DECREF(p);
    batch.clear();
  }
}

}  // namespace qm::py
