#pragma once
// Running out of memory inside the engine.
//
// Every allocation that fails inside the engine is reported as OutOfMemory:
// a std::bad_alloc (the boundary raises MemoryError) that is also a
// RecoverableError, so the locks it unwinds through stay usable. That is only
// sound because every operation that changes a structure undoes its partial
// work before the error leaves it (undo_on_failure below).
//
// C++ allocations. The operator new of our binaries (src/hooks/operator_new.cpp)
// throws OutOfMemory.
//
// Covered allocations. Two libraries cannot survive a failed allocation:
// CRoaring stores through the null pointer (or has already changed the
// container it was growing), and absl's hash maps have already changed their
// capacity when their allocation throws. Their allocations are therefore
// covered: CRoaring's allocator (install_bitmap_allocator) and the maps'
// (CoveredAllocator) never fail; an allocation that does gives back the
// emergency reserve (address space held while nothing has failed) and is
// retried, so that the library call completes. The failure is recorded for the
// calling thread, and our code reports it right after the call (check(),
// Bitmap's methods), undoing the call first where it must. Engine operations
// start only with the reserve in place (ensure_reserve, called where the
// binding enters the engine), so the first failure of an operation is always
// survivable. Should the reserve be gone and memory still short inside such a
// call, the process stops with a message rather than letting the library
// write through a null pointer.
//
// Completion. Work that must not stop halfway (undoing a failed change,
// flushing buffers from a destructor) runs inside a Completion: there covered
// failures are not reported, a failed C++ allocation is retried once the
// reserve is given back, and injected failures (below) are not injected.
//
// Testing. arm() makes the n-th C++ or bitmap allocation of the calling thread
// fail (or every one from the n-th on) as if memory had run out right there.
// Inert unless armed: the hot paths read one relaxed atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "util/panic.h"
#include "util/sync.h"

namespace qm {

/// An allocation failed inside the engine. The operation it interrupted has
/// undone its partial work; the caller sees MemoryError.
class OutOfMemory : public std::bad_alloc, public RecoverableError {
 public:
  const char* what() const noexcept override { return "out of memory"; }
};

namespace oom {

namespace detail {
extern std::atomic<uint32_t> unreported_covered_failures;
extern std::atomic<bool> armed;
extern std::atomic<void*> reserve;
bool take_covered_failure() noexcept;
void before_new_armed();
}  // namespace detail

/// Throws OutOfMemory.
[[noreturn]] void fail();

/// True when a covered allocation of this thread failed since the last check
/// (and not inside a Completion); clears the record.
inline bool covered_failure() noexcept {
  return detail::unreported_covered_failures.load(std::memory_order_relaxed) != 0 &&
         detail::take_covered_failure();
}
/// Reports a covered failure of the library call just made: throws
/// OutOfMemory (the call itself completed).
inline void check() {
  if (covered_failure()) [[unlikely]] fail();
}

/// A covered allocation (see above): never fails; a failure is recorded for
/// check(). `align` is a power of two.
void* allocate_covered(size_t bytes, size_t align) noexcept;
void deallocate_covered(void* p, size_t bytes, size_t align) noexcept;

/// The allocator of the engine's absl hash maps: covered allocations. After
/// an operation that may allocate (insertion, reserve), call check(), and
/// undo the operation first if the map must stay as it was.
template <class T>
class CoveredAllocator {
 public:
  using value_type = T;
  CoveredAllocator() noexcept = default;
  template <class U>
  CoveredAllocator(const CoveredAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_covered(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) noexcept { deallocate_covered(p, n * sizeof(T), alignof(T)); }
  template <class U>
  friend bool operator==(const CoveredAllocator&, const CoveredAllocator<U>&) noexcept {
    return true;
  }
};

/// Work that must run to its end: see the header comment. Nests.
class Completion {
 public:
  Completion() noexcept;
  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  /// True inside a Completion on this thread.
  static bool active() noexcept;
};

/// Installs our allocator into CRoaring (idempotent; done before the first
/// bitmap is built).
void install_bitmap_allocator() noexcept;

/// The emergency reserve: true when it is in place, after trying to take it
/// back if it was given away.
bool ensure_reserve() noexcept;
/// True when the reserve is in place (one relaxed load).
inline bool reserve_ready() noexcept { return detail::reserve.load(std::memory_order_relaxed) != nullptr; }

/// `map.try_emplace(key, args...)` on a map with a CoveredAllocator, whole or
/// not at all: on failure (OutOfMemory) no entry was added.
template <class Map, class Key, class... Args>
auto try_emplace_or_fail(Map& map, Key&& key, Args&&... args) {
  auto result = map.try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
  if (covered_failure()) [[unlikely]] {
    if (result.second) map.erase(result.first);
    fail();
  }
  return result;
}

// ------------------------------------------------------------ C++ allocations

/// Called by operator new before it allocates: throws OutOfMemory when a test
/// armed a failure for this allocation.
inline void before_new() {
  if (detail::armed.load(std::memory_order_relaxed)) [[unlikely]] detail::before_new_armed();
}
/// Called by operator new when the allocator refused: true when it should
/// try again (inside a Completion, with the reserve given back).
bool retry_new() noexcept;

// ------------------------------------------------------------ testing

enum class Source : int { New = 0, Bitmap = 1 };
inline constexpr int kSources = 2;

/// From now on, on the calling thread, allocation number `nth` (counted from
/// 0 per source since this call) of `source` fails; with `persistent`, every
/// later one fails as well. Several sources may be armed at once.
void arm(Source source, uint64_t nth, bool persistent) noexcept;
/// Stops injecting on the calling thread (the counts stay readable).
void disarm() noexcept;
/// Allocations of `source` counted on this thread since it was last armed
/// (a hash map's allocations count as C++ ones).
uint64_t seen(Source source) noexcept;
/// Failures injected on this thread since it was last armed.
uint64_t injected(Source source) noexcept;
/// Covered allocation failures (bitmaps, hash maps) in this process.
uint64_t reserve_uses() noexcept;

// ------------------------------------------------------------ undo

/// Runs `work`; if it throws a RecoverableError (memory ran out, ids ran out,
/// a Python error), runs `undo` inside a Completion and rethrows. Should the
/// undo itself fail, the change cannot be completed nor taken back: that is
/// a Panic (thrown once the first error is gone, so that it poisons).
template <class Work, class Undo>
decltype(auto) undo_on_failure(Work&& work, Undo&& undo) {
  bool undo_failed = false;
  try {
    return work();
  } catch (const RecoverableError&) {
    try {
      Completion completing;
      undo();
    } catch (...) {
      undo_failed = true;
    }
    if (!undo_failed) throw;
  }
  throw Panic("out of memory while undoing a failed change");
}

/// Runs `work`, which changes structures in place and cannot be undone, to
/// its end inside a Completion (its covered allocations cannot fail, and the
/// others retry with the reserve given back). Should it fail all the same,
/// the change is left halfway: that is a Panic.
template <class Work>
void complete_or_panic(Work&& work) {
  bool failed = false;
  try {
    Completion completing;
    work();
  } catch (const RecoverableError&) {
    failed = true;
  }
  if (failed) throw Panic("out of memory while completing a change");
}

}  // namespace oom
}  // namespace qm
