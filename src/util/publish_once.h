#pragma once
// Lazily published process-wide values that may be first needed on a thread
// with or without the GIL. A thread never blocks on another's initialisation
// (that could be a GIL holder waiting for a thread that waits for the GIL):
// each builds, the first to publish wins, the others drop theirs. Published
// values live for the rest of the process.

#include <atomic>

namespace qm {

template <class T, class Build>
const T& publish_once(std::atomic<T*>& cell, Build&& build) {
  T* current = cell.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  T* built = new T(build());
  if (cell.compare_exchange_strong(current, built, std::memory_order_acq_rel)) return *built;
  delete built;
  return *current;
}

}  // namespace qm
