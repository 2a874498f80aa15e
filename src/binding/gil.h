#pragma once
// GIL guards and the deferred-decref queue.
//
// References dropped without the GIL (or while engine locks may be held, see
// DeferScope) are queued and released the next time a thread drains the
// queue with the GIL held: at the end of every boundary call and whenever a
// guard re-acquires the GIL.

#include "binding/python.h"

namespace qm::py {

/// True when the calling thread holds the GIL.
inline bool gil_held() { return PyGILState_Check() != 0; }

/// Releases every queued reference. Needs the GIL; runs arbitrary Python code
/// (finalisers), so call it only where no engine lock is held.
void drain_deferred_decrefs() noexcept;

/// In a child made by fork(): the queue's mutex starts free (a parent thread
/// may have held it); queued references stay queued; the calls that other
/// threads of the parent had open are not open here.
void reset_deferred_queue_in_child() noexcept;

/// While alive on a thread, releases on that thread are always deferred.
/// Engine code holds engine locks and must not run finalisers that could call
/// back into the engine; every boundary call that reaches the engine opens one.
/// The outermost one raises MemoryError (OutOfMemory) when the engine's
/// emergency reserve is gone and cannot be taken back (util/oom.h).
class DeferScope {
 public:
  DeferScope();
  ~DeferScope();
  DeferScope(const DeferScope&) = delete;
  DeferScope& operator=(const DeferScope&) = delete;
  /// True when some DeferScope is open on this thread.
  static bool active();
  /// True when no thread is inside a boundary call that reaches the engine.
  /// Only threads that hold the GIL open a call, so a thread that holds it
  /// and sees the engine idle keeps seeing it idle until it lets the GIL go:
  /// no index changes meanwhile (calls in progress can only finish). The
  /// cycle collector's traversal of indexes relies on that.
  static bool engine_idle();
};

/// Takes the GIL back for `state` (PyEval_RestoreThread). A thread that
/// would take it back after the interpreter began to exit is ended there by
/// the interpreter, by unwinding its stack; engine frames cannot be unwound
/// that way (their boundaries are noexcept), so such a thread stops here
/// instead, without the GIL, until the process ends.
void restore_thread(PyThreadState* state) noexcept;

/// Releases the GIL for its lifetime (the GIL must be held on entry).
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { restore_thread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

/// Holds the GIL for its lifetime, from any thread, whether or not it was held.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

/// Runs f() with the GIL released, re-acquires it, returns f's result.
template <class F>
decltype(auto) without_gil(F&& f) {
  AllowThreads nogil;
  return f();
}

}  // namespace qm::py
