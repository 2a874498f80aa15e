// The out-of-line part of absl::container_internal::raw_hash_set, compiled as
// position-independent code for the extension module.
//
// Debian's libabsl_raw_hash_set.a is built for executables: ShouldInsertBackwards
// reads a thread_local through the local-exec TLS model (R_X86_64_TPOFF32), which
// cannot be linked into a shared object. Every other Abseil archive we use links
// as it is; this one file takes the place of raw_hash_set.cc.o.
//
// It follows absl/container/internal/raw_hash_set.cc of Abseil 20220623 with
// Debian's fix for CVE-2025-0838 (HashTableSizeOverflow), the version whose
// headers the build compiles against (cmake/AbslStatic.cmake checks it).
// tests/native/core/test_absl_static.cpp compares it with the shared library.
//
// Copyright 2018 The Abseil Authors. Licensed under the Apache License, Version
// 2.0: https://www.apache.org/licenses/LICENSE-2.0

#include "absl/container/internal/raw_hash_set.h"

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "absl/base/config.h"
#include "absl/base/internal/raw_logging.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
namespace container_internal {

alignas(16) ABSL_CONST_INIT ABSL_DLL const ctrl_t kEmptyGroup[16] = {
    ctrl_t::kSentinel, ctrl_t::kEmpty, ctrl_t::kEmpty, ctrl_t::kEmpty,
    ctrl_t::kEmpty,    ctrl_t::kEmpty, ctrl_t::kEmpty, ctrl_t::kEmpty,
    ctrl_t::kEmpty,    ctrl_t::kEmpty, ctrl_t::kEmpty, ctrl_t::kEmpty,
    ctrl_t::kEmpty,    ctrl_t::kEmpty, ctrl_t::kEmpty, ctrl_t::kEmpty};

// Returns "random" seed.
static inline size_t RandomSeed() {
  ABSL_CONST_INIT thread_local size_t counter = 0;
  size_t value = ++counter;
  return value ^ static_cast<size_t>(reinterpret_cast<uintptr_t>(&counter));
}

bool ShouldInsertBackwards(size_t hash, const ctrl_t* ctrl) {
  // To avoid problems with weak hashes and single bit tests, we use % 13.
  return (H1(hash, ctrl) ^ RandomSeed()) % 13 > 6;
}

void ConvertDeletedToEmptyAndFullToDeleted(ctrl_t* ctrl, size_t capacity) {
  assert(ctrl[capacity] == ctrl_t::kSentinel);
  assert(IsValidCapacity(capacity));
  for (ctrl_t* pos = ctrl; pos < ctrl + capacity; pos += Group::kWidth) {
    Group{pos}.ConvertSpecialToEmptyAndFullToDeleted(pos);
  }
  // Copy the cloned ctrl bytes.
  std::memcpy(ctrl + capacity + 1, ctrl, NumClonedBytes());
  ctrl[capacity] = ctrl_t::kSentinel;
}

// The extern template of the header: callers that do not inline it (sanitizer
// and debug builds) link against this instance.
template FindInfo find_first_non_full(const ctrl_t*, size_t, size_t);

void HashTableSizeOverflow() {
  ABSL_RAW_LOG(FATAL, "Hash table size overflow");
  std::abort();  // not reached: a FATAL raw log aborts; says so to the compiler
}

}  // namespace container_internal
ABSL_NAMESPACE_END
}  // namespace absl
