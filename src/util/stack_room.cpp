#include "util/stack_room.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/engine_errors.h"
#include "util/oom.h"

namespace qm::stack {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers make every frame several times larger.
constexpr size_t kMarginBytes = size_t{1} << 20;
#else
// What one more level of nesting, and the structure work at its bottom, may
// take (a level is a few KiB; CRoaring and the hash maps stay shallow).
constexpr size_t kMarginBytes = size_t{192} << 10;
#endif

// The lowest usable address of this thread's stack plus the margin; 0 until
// first asked, UINTPTR_MAX when the stack cannot be described (no checking).
thread_local uintptr_t floor_address = 0;

uintptr_t find_floor() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return UINTPTR_MAX;
  void* low = nullptr;
  size_t size = 0;
  const bool described = pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0;
  pthread_attr_destroy(&attr);
  if (!described) return UINTPTR_MAX;
  // A small thread stack keeps a quarter of itself for the work below the
  // last level (a level takes well under 1 KiB in a release build).
  const size_t margin = std::min(kMarginBytes, size / 4);
  return reinterpret_cast<uintptr_t>(low) + margin;
}

}  // namespace

void ensure_room() {
  if (floor_address == 0) floor_address = find_floor();
  if (floor_address == UINTPTR_MAX) return;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here < floor_address && !oom::Completion::active()) throw StackExhausted{};
}

}  // namespace qm::stack
