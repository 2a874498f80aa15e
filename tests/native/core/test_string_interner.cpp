/*
 * Checks the string interner, which numbers names from 0 in the order they are first interned and
 * resolves each number back to its text. Most tests build their own StrInterner, so the expected
 * numbers are exact. Snapshots must keep the view they were taken with, and replaceable hash
 * functions force collisions or a failure during an insertion. The threaded tests race to intern
 * one name, or resolve numbers while another thread is still adding names.
 */
#include "index/core/structures/string_interner/string_interner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/panic.h"

namespace qm {
namespace {

std::string numbered(std::string_view prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

TEST(StringInterner, HashStr) {
  // Fixed values, so a change to the hash function or a seed that varied between runs would fail
  // here.
  EXPECT_EQ(ImmutableInterner::hash_str(""), 17606491139363777937ULL);
  EXPECT_EQ(ImmutableInterner::hash_str("abc"), 16703778344493195583ULL);
}

// INTERNER is shared by every test of this binary: numbers are checked
// relative to the first new name interned here.
TEST(StringInterner, GlobalNumbersDenseInFirstInterningOrder) {
  const uint32_t a = intern("StringInterner.dense.a");
  // Consecutive numbers also require that no other thread interns into the shared interner between
  // these calls.
  EXPECT_EQ(intern("StringInterner.dense.b"), a + 1);
  EXPECT_EQ(intern("StringInterner.dense.a"), a);
  EXPECT_EQ(resolve(a), "StringInterner.dense.a");
  EXPECT_EQ(lookup("StringInterner.dense.b"), a + 1);
}

TEST(StringInterner, FreshInterner) {
  StrInterner interner;
  EXPECT_EQ(interner.lookup("a"), std::nullopt);
  // A repeated name gets its first number back and uses none up, so the third distinct name gets
  // 2.
  const std::vector<std::pair<std::string, uint32_t>> steps = {{"a", 0}, {"b", 1}, {"a", 0}, {"", 2}, {"", 2}};
  for (const auto& [text, expected] : steps) EXPECT_EQ(interner.intern(text), expected) << '"' << text << '"';
  EXPECT_EQ(interner.resolve(2), "");
  EXPECT_EQ(interner.lookup(""), 2u);
  EXPECT_EQ(interner.snapshot().size(), 3u);
  // Three names use numbers 0 to 2, so 3 is the first unassigned number, and resolving it panics.
  EXPECT_THROW(interner.resolve(3), Panic);
}

TEST(StringInterner, LookupNeverInterns) {
  StrInterner interner;
  interner.intern("x");
  EXPECT_EQ(interner.lookup("y"), std::nullopt);
  EXPECT_EQ(interner.snapshot().size(), 1u);
  // The failed look-up used up no number: "y" gets 1, right after "x".
  EXPECT_EQ(interner.intern("y"), 1u);
}

TEST(StringInterner, SnapshotKeepsItsOwnView) {
  StrInterner interner;
  interner.intern("old");
  const ImmutableInterner before = interner.snapshot();
  // Enough names to fill the first table in place and then rebuild it.
  for (int i = 0; i < 3000; ++i) interner.intern(numbered("n", i));
  EXPECT_EQ(before.get("old"), 0u);
  EXPECT_EQ(before.get("n0"), std::nullopt);
  // Number 1 now belongs to "n0" in the interner but not in this older snapshot. A snapshot
  // answers an unknown number with nullopt, where the interner's resolve panics.
  EXPECT_EQ(before.text(1), std::nullopt);
  EXPECT_EQ(interner.snapshot().get("n0"), 1u);
}

// Makes every name collide, so only comparing the text itself can tell names apart.
uint64_t constant_hash(std::string_view) { return 42; }

TEST(StringInterner, CollidingHashes) {
  StrInterner interner(&constant_hash);
  // Equal hash and, pairwise, equal length.
  const std::vector<std::string> names = {"ab", "cd", "ef", "abc", "", "xyz"};
  for (uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(interner.intern(names[i]), i);
  // Runs after all names are in, so each one must be found among five others with the same hash.
  for (uint32_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(interner.lookup(names[i]), i);
    EXPECT_EQ(interner.intern(names[i]), i);
    EXPECT_EQ(interner.resolve(i), names[i]);
  }
  // Same hash and length as "ab", yet never interned: a match on those two alone would wrongly
  // find it.
  EXPECT_EQ(interner.lookup("gh"), std::nullopt);
}

TEST(StringInterner, ManyNamesStayCheapAndCorrect) {
  constexpr int kNames = 200000;
  StrInterner interner;
  std::vector<std::string> names;
  // Built before the clock starts, so formatting is not part of the measured time.
  for (int i = 0; i < kNames; ++i) names.push_back(numbered("attribute_", i));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kNames; ++i) ASSERT_EQ(interner.intern(names[i]), static_cast<uint32_t>(i));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A sanity bound: copying the interner per insertion takes minutes here.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(interner.lookup(names[i]), static_cast<uint32_t>(i));
    ASSERT_EQ(interner.resolve(i), names[i]);
  }
}

TEST(StringInterner, ConcurrentFirstInterningAgrees) {
  constexpr int kThreads = 8;
  StrInterner interner;
  for (int round = 0; round < 50; ++round) {
    const std::string name = numbered("shared", round);
    // Releases all eight threads together, so that they compete to intern a name that is new in
    // this round.
    std::barrier start(kThreads);
    std::vector<uint32_t> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = interner.intern(name);
      });
    for (auto& th : threads) th.join();
    // Each round may add just one name, so round 3 must give 3 on every thread. A name inserted
    // twice would also shift the numbers of later rounds.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], static_cast<uint32_t>(round)) << "thread " << t;
  }
}

TEST(StringInterner, ResolveOnAnotherThreadRightAfterIntern) {
  StrInterner interner;
  constexpr int kNames = 5000;  // crosses several table rebuilds
  std::atomic<int> published{0};
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    for (int seen = 0; seen < kNames;) {
      // Pairs with the release store below: the reader asks only for numbers whose intern call has
      // already returned.
      const int upto = published.load(std::memory_order_acquire);
      for (; seen < upto; ++seen) {
        const std::string text = numbered("r", seen);
        // Records the failure in a flag that the main thread checks after the join.
        if (interner.resolve(seen) != text || interner.lookup(text) != static_cast<uint32_t>(seen)) failed = true;
      }
    }
  });
  for (int i = 0; i < kNames; ++i) {
    interner.intern(numbered("r", i));
    published.store(i + 1, std::memory_order_release);
  }
  reader.join();
  EXPECT_FALSE(failed);
}

// Throws on its second call for "boom": the first call is the lock-free
// look-up, the second happens inside the writer's critical section.
thread_local int boom_calls = 0;
uint64_t throwing_hash(std::string_view bytes) {
  if (bytes == "boom" && ++boom_calls == 2) throw Panic("hash failed");
  return ImmutableInterner::hash_str(bytes);
}

TEST(StringInterner, PoisonedWriterPanicsWhileSnapshotServes) {
  StrInterner interner(&throwing_hash);
  EXPECT_EQ(interner.intern("kept"), 0u);
  // The count belongs to the thread, not the test, so it is reset to make the throw land on the
  // second call even when the test is repeated.
  boom_calls = 0;
  EXPECT_THROW(interner.intern("boom"), Panic);
  // Caught by hand rather than with EXPECT_THROW because the message is checked too.
  try {
    interner.intern("new");
    ADD_FAILURE() << "interning after a poisoning panic succeeded";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), kPoisonedLockMessage);
  }
  // A name already known is found by the lock-free look-up, so it never reaches the poisoned
  // writer lock.
  EXPECT_EQ(interner.intern("kept"), 0u);
  EXPECT_EQ(interner.lookup("kept"), 0u);
  EXPECT_EQ(interner.resolve(0), "kept");
}

}  // namespace
}  // namespace qm
