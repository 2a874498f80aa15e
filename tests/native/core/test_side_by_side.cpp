#include "util/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qm {
namespace {

// help() runs what no helper took and returns while a helper still works;
// settled() turns true only once every task is done and the helper stopped.
TEST(SideBySide, HelpReturnsWhileAHelperWorksAndSettledWaitsForIt) {
  constexpr size_t kTasks = 6;
  std::atomic<bool> release{false};
  std::atomic<bool> blocking_started{false};
  std::vector<std::atomic<int>> ran(kTasks);
  const std::thread::id caller = std::this_thread::get_id();
  auto task = [&](size_t k) {
    ran[k].fetch_add(1);
    if (std::this_thread::get_id() != caller && !blocking_started.exchange(true)) {
      while (!release.load()) std::this_thread::yield();
    }
  };
  SideBySide run;
  run.start(kTasks, 2, task);
  // The helper holds one task until released: wait for it to be taken.
  while (!blocking_started.load()) std::this_thread::yield();
  run.help();
  EXPECT_FALSE(run.settled());
  release.store(true);
  while (!run.settled()) std::this_thread::yield();
  EXPECT_TRUE(run.finish());
  for (size_t k = 0; k < kTasks; ++k) EXPECT_EQ(ran[k].load(), 1) << k;
  EXPECT_FALSE(run.settled()) << "nothing started";
}

// Without helpers nothing runs until the caller helps: not settled before.
TEST(SideBySide, WithoutHelpersSettledOnlyOnceTheCallerRanEverything) {
  std::atomic<int> ran{0};
  SideBySide run;
  run.start(3, 1, [&](size_t) { ran.fetch_add(1); });
  EXPECT_FALSE(run.settled());
  run.help();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(run.settled());
  EXPECT_FALSE(run.finish());
}

// A pinned task with no other task still gets a helper of its own (the
// caller must not run it), and the caller may go on while it runs.
TEST(SideBySide, APinnedTaskAloneRunsOnAHelper) {
  std::atomic<bool> release{false};
  std::thread::id ran_on;
  const auto pinned = [&] {
    ran_on = std::this_thread::get_id();
    while (!release.load()) std::this_thread::yield();
  };
  const absl::FunctionRef<void()> pinned_ref(pinned);
  SideBySide run;
  run.start(0, 2, [](size_t) {}, &pinned_ref);
  EXPECT_FALSE(run.settled());
  release.store(true);
  EXPECT_TRUE(run.finish());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace qm
