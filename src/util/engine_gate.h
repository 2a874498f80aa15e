#pragma once
// The engine gate: one process-wide reader-writer gate that every engine call
// passes. Ordinary calls (queries, adds, assignments, collects) pass it
// shared and run side by side; calls that must not interleave with anything
// else (narrowing an index in place, merging indexes) and fork() pass it
// exclusively, so they see and leave every index in a state that some serial
// order of the public calls explains, and a forked child finds no engine lock
// held by a thread that does not exist there.
//
// The gate is the outermost lock: it is taken before the nesting lock, any
// object mutex and any index structure. It is writer-preferring (a waiting
// exclusive caller holds back new shared entries), and re-entrant per thread:
// a thread that already passed it, shared or exclusively, passes again
// without waiting. Taking it exclusively while holding it shared is an
// invariant violation (it could never be granted).
//
// Nothing here knows about the GIL: binding/locking.h has the entry points
// for threads that may hold it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace qm {

class EngineGate {
 public:
  enum class Mode : uint8_t { None, Shared, Exclusive };

  /// What the calling thread holds of the gate.
  static Mode held();

  /// Shared entry; true when the gate was free for it (no wait).
  static bool try_enter_shared();
  static void enter_shared();
  static void leave_shared();

  static bool try_enter_exclusive();
  static void enter_exclusive();
  static void leave_exclusive();

  /// In a child made by fork() while the calling thread held the gate
  /// exclusively: the gate becomes free, and the calling thread holds
  /// nothing of it. No other thread exists in the child.
  static void reset_in_child();
};

/// Holds the gate shared for its lifetime (re-entrant). The default
/// constructor blocks: only for threads without the GIL (see
/// py::enter_engine_gil_safe otherwise).
class SharedEngineGuard {
 public:
  /// Tag: the caller already entered (EngineGate::try_enter_shared).
  struct Entered {};

  SharedEngineGuard() { EngineGate::enter_shared(); }
  explicit SharedEngineGuard(Entered) {}
  SharedEngineGuard(SharedEngineGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  SharedEngineGuard(const SharedEngineGuard&) = delete;
  SharedEngineGuard& operator=(const SharedEngineGuard&) = delete;
  SharedEngineGuard& operator=(SharedEngineGuard&&) = delete;
  ~SharedEngineGuard() { release(); }

  /// Leaves early.
  void release() {
    if (held_) EngineGate::leave_shared();
    held_ = false;
  }

 private:
  bool held_ = true;
};

/// Holds the gate exclusively for its lifetime (re-entrant). Blocks: only
/// for threads without the GIL.
class ExclusiveEngineGuard {
 public:
  ExclusiveEngineGuard() { EngineGate::enter_exclusive(); }
  ~ExclusiveEngineGuard() { EngineGate::leave_exclusive(); }
  ExclusiveEngineGuard(const ExclusiveEngineGuard&) = delete;
  ExclusiveEngineGuard& operator=(const ExclusiveEngineGuard&) = delete;
};

}  // namespace qm
