#include "util/oom.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "roaring.h"

namespace qm::oom {

namespace detail {
std::atomic<uint32_t> unreported_covered_failures{0};
std::atomic<bool> armed{false};
// Address space only (never touched, never committed): what an address-space
// limit counts, and what a retried allocation needs.
std::atomic<void*> reserve{nullptr};
}  // namespace detail

using detail::reserve;

namespace {

// ------------------------------------------------------------ per thread

struct Plan {
  bool active = false;
  bool enabled[kSources] = {};
  bool persistent[kSources] = {};
  uint64_t nth[kSources] = {};
  uint64_t seen[kSources] = {};
  uint64_t injected[kSources] = {};
};

thread_local Plan plan;
thread_local int completion_depth = 0;
thread_local bool covered = false;  // counted in unreported_covered_failures
thread_local bool covered_before_completion = false;

std::atomic<int> armed_threads{0};
std::atomic<uint64_t> reserve_use_count{0};

// True when this allocation of `source` is to fail (counts it when armed).
bool inject(Source source) noexcept {
  if (!detail::armed.load(std::memory_order_relaxed) || !plan.active || completion_depth > 0) return false;
  const int s = static_cast<int>(source);
  const uint64_t n = plan.seen[s]++;
  if (!plan.enabled[s] || n < plan.nth[s] || (n > plan.nth[s] && !plan.persistent[s])) return false;
  ++plan.injected[s];
  return true;
}

void record_covered_failure() noexcept {
  if (!covered) {
    covered = true;
    detail::unreported_covered_failures.fetch_add(1, std::memory_order_relaxed);
  }
  reserve_use_count.fetch_add(1, std::memory_order_relaxed);
}

void clear_covered_failure() noexcept {
  if (!covered) return;
  covered = false;
  detail::unreported_covered_failures.fetch_sub(1, std::memory_order_relaxed);
}

// ------------------------------------------------------------ the reserve

constexpr size_t kReserveBytes = size_t{16} << 20;

void* map_reserve() noexcept {
  void* p = mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Gives the reserve back; true when there was one.
bool release_reserve() noexcept {
  void* p = reserve.exchange(nullptr, std::memory_order_acq_rel);
  if (p == nullptr) return false;
  munmap(p, kReserveBytes);
  return true;
}

[[noreturn]] void out_of_reserve() noexcept {
  std::fputs("Quillmere: out of memory inside a bitmap or hash map operation, with the emergency reserve spent\n",
             stderr);
  std::abort();
}

// ------------------------------------------------------------ CRoaring's allocator

// A bitmap allocation failed (or is to fail): record it, give the reserve
// back and retry, so that the CRoaring call can complete.
template <class Allocate>
void* cover_bitmap_failure(Allocate&& allocate) noexcept {
  record_covered_failure();
  release_reserve();
  if (void* p = allocate()) return p;
  out_of_reserve();
}

template <class Allocate>
void* bitmap_allocation(size_t bytes, Allocate&& allocate) noexcept {
  if (inject(Source::Bitmap)) return cover_bitmap_failure(allocate);
  void* p = allocate();
  if (p == nullptr && bytes != 0) return cover_bitmap_failure(allocate);
  return p;
}

void* bitmap_malloc(size_t n) {
  return bitmap_allocation(n, [&] { return std::malloc(n); });
}
void* bitmap_realloc(void* p, size_t n) {
  // A failed realloc leaves `p` as it was: retrying it is sound.
  return bitmap_allocation(n, [&] { return std::realloc(p, n); });
}
void* bitmap_calloc(size_t count, size_t size) {
  return bitmap_allocation(count * size, [&] { return std::calloc(count, size); });
}
void bitmap_free(void* p) { std::free(p); }
void* bitmap_aligned_malloc(size_t alignment, size_t size) {
  return bitmap_allocation(size, [&]() -> void* {
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
  });
}

// Installed at load time, before the first bitmap allocates (blocks from
// CRoaring's default allocator would be freed by ours harmlessly: both are
// malloc's).
struct Installer {
  Installer() { install_bitmap_allocator(); }
} installer;

// ------------------------------------------------------------ hash maps' allocator

void* new_or_null(size_t bytes, size_t align) noexcept {
  try {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(align));
    return ::operator new(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// ------------------------------------------------------------ public

void fail() { throw OutOfMemory(); }

void* allocate_covered(size_t bytes, size_t align) noexcept {
  // Through operator new, so that a test's injected failure lands here too.
  if (void* p = new_or_null(bytes, align)) return p;
  record_covered_failure();
  Completion completing;  // operator new retries once the reserve is given back
  if (void* p = new_or_null(bytes, align)) return p;
  out_of_reserve();
}

void deallocate_covered(void* p, size_t, size_t align) noexcept {
  // Unsized: compilers without sized deallocation (clang's default) have no
  // sized forms.
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(p, std::align_val_t(align));
  } else {
    ::operator delete(p);
  }
}

bool detail::take_covered_failure() noexcept {
  if (!covered || completion_depth > 0) return false;
  clear_covered_failure();
  ensure_reserve();
  return true;
}

void detail::before_new_armed() {
  if (inject(Source::New)) throw OutOfMemory();
}

Completion::Completion() noexcept {
  if (completion_depth++ == 0) covered_before_completion = covered;
}
Completion::~Completion() {
  // Failures covered while completing are never reported (the work finished);
  // one recorded before stays for the check that follows its call.
  if (--completion_depth == 0 && !covered_before_completion) clear_covered_failure();
}
bool Completion::active() noexcept { return completion_depth > 0; }

bool retry_new() noexcept {
  if (completion_depth == 0) return false;
  return release_reserve();
}

void install_bitmap_allocator() noexcept {
  static const bool installed = [] {
    roaring_init_memory_hook(roaring_memory_t{bitmap_malloc, bitmap_realloc, bitmap_calloc, bitmap_free,
                                              bitmap_aligned_malloc, bitmap_free});
    ensure_reserve();
    return true;
  }();
  (void)installed;
}

bool ensure_reserve() noexcept {
  if (reserve_ready()) return true;
  void* p = map_reserve();
  if (p == nullptr) return false;
  void* expected = nullptr;
  if (!reserve.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) munmap(p, kReserveBytes);
  return true;
}

void arm(Source source, uint64_t nth, bool persistent) noexcept {
  const int s = static_cast<int>(source);
  if (!plan.active) {
    plan = Plan{};
    plan.active = true;
    armed_threads.fetch_add(1, std::memory_order_relaxed);
    detail::armed.store(true, std::memory_order_relaxed);
  }
  plan.enabled[s] = true;
  plan.persistent[s] = persistent;
  plan.nth[s] = nth;
  plan.seen[s] = 0;
  plan.injected[s] = 0;
}

void disarm() noexcept {
  if (!plan.active) return;
  plan.active = false;
  if (armed_threads.fetch_sub(1, std::memory_order_relaxed) == 1) detail::armed.store(false, std::memory_order_relaxed);
}

uint64_t seen(Source source) noexcept { return plan.seen[static_cast<int>(source)]; }
uint64_t injected(Source source) noexcept { return plan.injected[static_cast<int>(source)]; }
uint64_t reserve_uses() noexcept { return reserve_use_count.load(std::memory_order_relaxed); }

}  // namespace qm::oom
