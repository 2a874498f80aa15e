// The operator new of Quillmere's binaries: the process's own allocator,
// with its failures reported as qm::OutOfMemory (a RecoverableError, see
// util/oom.h) and a place for tests to make allocations fail.
//
// In the extension module these definitions stay local to the module (the
// symbols of its static libraries are not exported): they serve the module's
// own allocations, and libstdc++ and the interpreter keep theirs. In the
// native test programs they replace operator new for the whole program. In
// both, the memory comes from the next definition in the process (libstdc++'s,
// or a sanitizer's), so the unchanged operator delete gets it back and any
// checker sees the pairs it expects.

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "util/oom.h"

namespace {

using Plain = void* (*)(std::size_t);
using Aligned = void* (*)(std::size_t, std::align_val_t);

static_assert(sizeof(std::size_t) == 8, "the mangled names below assume a 64-bit size_t");

template <class Fn>
Fn next_definition(const char* symbol) {
  void* f = dlsym(RTLD_NEXT, symbol);
  if (f == nullptr) {
    std::fprintf(stderr, "Quillmere: no allocator %s after ours in the process\n", symbol);
    std::abort();
  }
  return reinterpret_cast<Fn>(f);
}

// Looked up on first use; threads that race look up the same address.
std::atomic<Plain> next_new{nullptr};
std::atomic<Plain> next_new_array{nullptr};
std::atomic<Aligned> next_new_aligned{nullptr};
std::atomic<Aligned> next_new_array_aligned{nullptr};

template <class Fn>
Fn resolved(std::atomic<Fn>& slot, const char* symbol) {
  Fn f = slot.load(std::memory_order_relaxed);
  if (f == nullptr) [[unlikely]] {
    f = next_definition<Fn>(symbol);
    slot.store(f, std::memory_order_relaxed);
  }
  return f;
}

template <class Fn, class... Args>
void* allocate(std::atomic<Fn>& slot, const char* symbol, Args... args) {
  qm::oom::before_new();
  const Fn next = resolved(slot, symbol);
  for (;;) {
    try {
      return next(args...);
    } catch (const std::bad_alloc&) {
      if (!qm::oom::retry_new()) throw qm::OutOfMemory();
    }
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(next_new, "_Znwm", n); }
void* operator new[](std::size_t n) { return allocate(next_new_array, "_Znam", n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(next_new_aligned, "_ZnwmSt11align_val_t", n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(next_new_array_aligned, "_ZnamSt11align_val_t", n, a);
}
