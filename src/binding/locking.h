#pragma once
// Acquiring engine and object locks from threads that may hold the GIL.
//
// Rule: a thread that holds the GIL never blocks on an engine lock or an
// object mutex. It tries the lock; if that fails it releases the GIL while it
// waits, and takes the GIL back once it holds the lock. A lock holder that
// waits for the GIL is therefore never waited on by the GIL holder.

#include <utility>

#include "binding/gil.h"
#include "util/engine_gate.h"
#include "util/sync.h"

namespace qm::py {

template <class T, class M>
typename Mutex<T, M>::Guard lock_gil_safe(Mutex<T, M>& m, const char* message = kPoisonedLockMessage) {
  if (auto g = m.try_lock(message)) return std::move(*g);
  if (!gil_held()) return m.lock(message);
  AllowThreads nogil;
  return m.lock(message);
}

template <class T>
typename RwLock<T>::ReadGuard read_gil_safe(const RwLock<T>& l) {
  if (auto g = l.try_read()) return std::move(*g);
  if (!gil_held()) return l.read();
  AllowThreads nogil;
  return l.read();
}

template <class T>
typename RwLock<T>::WriteGuard write_gil_safe(RwLock<T>& l) {
  if (auto g = l.try_write()) return std::move(*g);
  if (!gil_held()) return l.write();
  AllowThreads nogil;
  return l.write();
}

/// Passes the engine gate shared (util/engine_gate.h) from a thread that may
/// hold the GIL: if the gate is not free at once, the GIL is released while
/// waiting. The GIL is held again on return if it was held on entry.
inline SharedEngineGuard enter_engine_gil_safe() {
  if (EngineGate::try_enter_shared()) return SharedEngineGuard(SharedEngineGuard::Entered{});
  if (!gil_held()) return SharedEngineGuard();
  AllowThreads nogil;
  return SharedEngineGuard();
}

/// The exclusive counterpart of enter_engine_gil_safe.
inline void enter_engine_exclusive_gil_safe() {
  if (EngineGate::try_enter_exclusive()) return;
  if (!gil_held()) return EngineGate::enter_exclusive();
  AllowThreads nogil;
  EngineGate::enter_exclusive();
}

}  // namespace qm::py
