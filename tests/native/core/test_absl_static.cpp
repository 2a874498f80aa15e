// The raw_hash_set.cc compiled into the module when Abseil is linked statically
// (third_party/absl, see cmake/AbslStatic.cmake) against the one in Abseil's
// shared library: the same empty group, the same control-byte rewrite, the same
// fatal size overflow.

#include "absl/base/options.h"
#include "absl/container/internal/raw_hash_set.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ci = absl::container_internal;

// The second level lets the argument expand before # turns it into text. QM_STR2 used directly on
// ABSL_OPTION_INLINE_NAMESPACE_NAME would give the macro's own name instead of the namespace it
// stands for.
#define QM_STR2(x) #x
#define QM_STR(x) QM_STR2(x)

// Itanium mangling of absl::<inline namespace>::container_internal::<name>.
std::string mangled(const std::string& name, const std::string& tail) {
  // Taken from the Abseil headers this test is built with, so the lookup finds a symbol only in a
  // shared library that uses the same inline namespace.
  const std::string ns = QM_STR(ABSL_OPTION_INLINE_NAMESPACE_NAME);
  // Each part of a nested name is preceded by its length, hence the 18 before container_internal.
  // For kEmptyGroup the part added is 11kEmptyGroup, and the tail E closes the nested name.
  return "_ZN4absl" + std::to_string(ns.size()) + ns + "18container_internal" +
         std::to_string(name.size()) + name + tail;
}

class SharedRawHashSet : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QUILLMERE_STATIC_ABSL
    // Skipping returns from SetUp at once, so the dlopen below is not reached. TearDown still runs
    // after a skip, which is why it tests the handle.
    GTEST_SKIP() << "Abseil is linked dynamically: nothing to compare";
#endif
    // RTLD_NOW makes an unresolvable symbol fail here rather than in the middle of a test.
    // RTLD_LOCAL keeps the library's symbols from serving references in objects loaded later.
    handle_ = dlopen("libabsl_raw_hash_set.so.20220623", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) GTEST_SKIP() << "Abseil's shared library is not installed: " << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* symbol(const std::string& name) {
    void* p = dlsym(handle_, name.c_str());
    // An ASSERT cannot be used in a function that returns a value, so this only records the
    // failure; callers must check for null before using the pointer.
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  void* handle_ = nullptr;
};

TEST_F(SharedRawHashSet, EmptyGroupIsTheSame) {
  const void* theirs = symbol(mangled("kEmptyGroup", "E"));
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(theirs, static_cast<const void*>(ci::kEmptyGroup)) << "compared a table with itself";
  EXPECT_EQ(std::memcmp(theirs, ci::kEmptyGroup, sizeof ci::kEmptyGroup), 0);
}

TEST_F(SharedRawHashSet, ControlByteRewriteIsTheSame) {
  using Convert = void (*)(ci::ctrl_t*, size_t);
  // The tail spells the parameters: S1_ refers back to absl::<inline
  // namespace>::container_internal, so PNS1_6ctrl_tE is a ctrl_t pointer, and m is unsigned long,
  // the type size_t must have here.
  auto theirs = reinterpret_cast<Convert>(symbol(mangled("ConvertDeletedToEmptyAndFullToDeleted", "EPNS1_6ctrl_tEm")));
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(theirs, &ci::ConvertDeletedToEmptyAndFullToDeleted);
  std::mt19937 rng(7);
  for (size_t capacity : {1u, 7u, 15u, 31u, 127u, 1023u}) {
    for (int round = 0; round < 20; ++round) {
      // A valid control array: full (0..127), empty or deleted bytes, the
      // sentinel, then the cloned first bytes.
      std::vector<ci::ctrl_t> ctrl(capacity + 1 + ci::NumClonedBytes());
      for (size_t i = 0; i < capacity; ++i) {
        const unsigned pick = rng() % 3;
        ctrl[i] = pick == 0 ? ci::ctrl_t::kEmpty
                  : pick == 1 ? ci::ctrl_t::kDeleted
                              : static_cast<ci::ctrl_t>(rng() % 128);
      }
      ctrl[capacity] = ci::ctrl_t::kSentinel;
      // When the capacity is smaller than the number of cloned bytes, the ones past the copied
      // slots are empty.
      for (size_t i = 0; i < ci::NumClonedBytes(); ++i)
        ctrl[capacity + 1 + i] = i < capacity ? ctrl[i] : ci::ctrl_t::kEmpty;
      std::vector<ci::ctrl_t> ours_out = ctrl, theirs_out = ctrl;
      ci::ConvertDeletedToEmptyAndFullToDeleted(ours_out.data(), capacity);
      theirs(theirs_out.data(), capacity);
      ASSERT_EQ(ours_out, theirs_out) << "capacity " << capacity;
      // Agreement alone would also hold if both copies were wrong in the same way, so the rule
      // itself is checked against the input: full becomes deleted, empty and deleted become empty.
      for (size_t i = 0; i < capacity; ++i)
        ASSERT_EQ(ours_out[i], ci::IsFull(ctrl[i]) ? ci::ctrl_t::kDeleted : ci::ctrl_t::kEmpty);
    }
  }
}

TEST_F(SharedRawHashSet, SizeOverflowAbortsWithTheSameMessage) {
  auto theirs = reinterpret_cast<void (*)()>(symbol(mangled("HashTableSizeOverflow", "Ev")));
  ASSERT_NE(theirs, nullptr);
  // In this style the child process runs the test again from its start, so it opens the library
  // and looks up the symbol itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ci::HashTableSizeOverflow(), "Hash table size overflow");
  EXPECT_DEATH(theirs(), "Hash table size overflow");
}

}  // namespace
