// The engine gate and the lock-order checks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/engine_gate.h"
#include "util/lock_rank.h"
#include "util/sync.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Mode = EngineGate::Mode;

TEST(EngineGate, SharedEntriesRunTogetherAndExclusiveRunsAlone) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> overlap_with_exclusive{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread enters exclusively in 40 of its 2000 rounds, and adding t shifts those
        // rounds between threads.
        if ((i + t) % 50 == 0) {
          ExclusiveEngineGuard gate;
          // A previous value other than 0 means someone else was inside. The large negative mark
          // also catches a shared entry arriving later: its increment gives about -999, which the
          // check for a negative count reports, and six threads cannot bring it back to zero.
          if (inside.exchange(-1000) != 0) overlap_with_exclusive = true;
          std::this_thread::yield();
          inside.store(0);
        } else {
          SharedEngineGuard gate;
          const int now = inside.fetch_add(1) + 1;
          if (now < 0) overlap_with_exclusive = true;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          inside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap_with_exclusive);
  EXPECT_EQ(EngineGate::held(), Mode::None);
}

TEST(EngineGate, ReentrantPerThread) {
  {
    ExclusiveEngineGuard outer;
    SharedEngineGuard inner;  // passes: this thread runs alone already
    ExclusiveEngineGuard again;
    EXPECT_EQ(EngineGate::held(), Mode::Exclusive);
  }
  EXPECT_EQ(EngineGate::held(), Mode::None);
  {
    SharedEngineGuard outer;
    SharedEngineGuard inner;
    EXPECT_EQ(EngineGate::held(), Mode::Shared);
    // An exclusive entry waits until the shared ones have left, and this thread's own would never
    // leave while it waited. The gate panics instead of hanging.
    EXPECT_THROW(EngineGate::enter_exclusive(), Panic);  // no upgrade
  }
  EXPECT_EQ(EngineGate::held(), Mode::None);
  // Success here shows that the refused upgrade left nothing held. Without a guard object, a
  // successful try needs its own leave call.
  EXPECT_TRUE(EngineGate::try_enter_exclusive());
  EngineGate::leave_exclusive();
}

TEST(EngineGate, WaitingExclusiveHoldsBackNewSharedEntries) {
  std::atomic<bool> exclusive_done{false};
  // The optional lets the test end this shared entry at a chosen point, while the writer is
  // waiting for it.
  std::optional<SharedEngineGuard> held;
  held.emplace();
  std::thread writer([&] {
    ExclusiveEngineGuard gate;
    exclusive_done = true;
  });
  std::atomic<bool> second_entered{false};
  // This needs a thread of its own, because the main thread already holds a shared entry and a
  // nested one would pass.
  std::thread reader([&] {
    // Give the writer time to start waiting, then try to enter.
    std::this_thread::sleep_for(50ms);
    // A blocking entry would queue behind the writer, which waits for held, which is released only
    // after this thread is joined: the test would hang.
    const bool entered = EngineGate::try_enter_shared();
    if (entered) EngineGate::leave_shared();
    second_entered = entered;
  });
  reader.join();
  EXPECT_FALSE(second_entered);  // a writer waits: new shared entries queue behind it
  EXPECT_FALSE(exclusive_done);
  held.reset();
  writer.join();
  EXPECT_TRUE(exclusive_done);
  EXPECT_TRUE(EngineGate::try_enter_shared());
  EngineGate::leave_shared();
}

TEST(EngineGate, ResetInChildFreesTheGate) {
  EngineGate::enter_exclusive();
  // The reset replaces the matching leave call, so none follows for the entry above.
  EngineGate::reset_in_child();  // as after fork(): this thread holds nothing
  EXPECT_EQ(EngineGate::held(), Mode::None);
  EXPECT_TRUE(EngineGate::try_enter_exclusive());
  EngineGate::leave_exclusive();
}

// The one-word mutex of the object records: exclusion under contention (no
// lost increment, sleepers woken), try_lock, and poisoning as with std::mutex.
TEST(CompactMutex, ExcludesWakesWaitersAndPoisons) {
  Mutex<uint64_t, CompactMutex> counter(0);
  static_assert(sizeof(CompactMutex) == 4);
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = counter.lock();
        // Reading and writing back in separate steps, at times with a yield between, makes any
        // failure of exclusion show as a lost increment: the total must be 4 * 20000 = 80000.
        const uint64_t seen = *guard;
        if (i % 1000 == 0) std::this_thread::yield();  // holders sometimes sleep: waiters queue
        *guard = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), uint64_t{kThreads} * kRounds);
  {
    auto held = counter.lock();
    // The attempt comes from another thread because this one is the holder.
    std::thread other([&] { EXPECT_FALSE(counter.try_lock().has_value()); });
    other.join();
  }
  // The temporary guard is released at the end of this statement, so the lock below can be taken.
  EXPECT_TRUE(counter.try_lock().has_value());
  try {
    // The guard is destroyed while the exception unwinds, and that poisons the mutex. Afterwards
    // try_lock panics as well, instead of returning an empty result.
    auto guard = counter.lock();
    throw std::runtime_error("a panic under the guard");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(counter.is_poisoned());
  EXPECT_THROW(counter.lock(), Panic);
  EXPECT_THROW(counter.try_lock(), Panic);
}

#ifdef QUILLMERE_LOCK_RANKS
TEST(LockRanksDeathTest, WaitingForALowerRankAborts) {
  Mutex<int> outer, inner;
  outer.set_rank(lock_rank::index_rank(0, lock_rank::kAttributeTable));
  inner.set_rank(lock_rank::index_rank(0, lock_rank::kItemTable));
  {
    auto a = outer.lock();
    auto b = inner.lock();  // in order
  }
  {
    auto b = inner.lock();
    auto tried = outer.try_lock();  // never waits: allowed
    EXPECT_TRUE(tried.has_value());
  }
  // The statement runs in a child process, so the abort and the locks it holds do not touch this
  // one.
  EXPECT_DEATH(
      {
        auto b = inner.lock();
        auto a = outer.lock();
      },
      "lock order violated");
  // The gate takes part in the order too: it must be entered before the item table's lock is
  // taken.
  EXPECT_DEATH(
      {
        auto b = inner.lock();
        SharedEngineGuard gate;
      },
      "lock order violated");
}

TEST(LockRanksDeathTest, ASecondObjectOnlyUnderTheNestingLock) {
  Mutex<int> list_a, map_a, map_b;
  list_a.set_rank(lock_rank::kMembershipList);
  map_a.set_rank(lock_rank::kAttributeMap);
  map_b.set_rank(lock_rank::kAttributeMap);
  {
    auto l = list_a.lock();
    auto m = map_a.lock();  // one object: list, then map
  }
  // Both maps have the same rank, so nothing orders one before the other, and two threads could
  // take them in opposite orders. Only while the nesting lock is marked as taken is a second one
  // accepted.
  lock_rank::nesting_taken();
  {
    auto m = map_a.lock();
    auto other = map_b.lock();  // a child, under the nesting lock
  }
  // This must come before the death test, since the same pair of locks would otherwise be allowed
  // there.
  lock_rank::nesting_released();
  EXPECT_DEATH(
      {
        auto m = map_a.lock();
        auto other = map_b.lock();
      },
      "lock order violated");
}
#endif

}  // namespace
}  // namespace qm
