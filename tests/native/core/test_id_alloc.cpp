#include "index/core/id_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace qm {
namespace {

// The allocator is process-wide: this binary runs its tests in one process,
// so the fresh-process order is checked relative to the first id seen here.
TEST(IdAlloc, FreshOrderThenLastReleasedFirst) {
  const uint32_t a = allocate_id();
  const uint32_t b = allocate_id();
  const uint32_t c = allocate_id();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_NE(a, 0u);
  free_id(b);
  free_id(a);
  EXPECT_EQ(allocate_id(), a);
  EXPECT_EQ(allocate_id(), b);
  EXPECT_EQ(allocate_id(), c + 1);
}

TEST(IdAlloc, ConcurrentAllocationsAreDistinct) {
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(allocate_id());
    });
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
  for (uint32_t id : all) free_id(id);
}

// Other tests leave ids on the free list: only the order among this test's
// own ids is known.
TEST(IdAlloc, BatchesTakeTheLastFreedIdsFirst) {
  const uint32_t a = allocate_id();
  const uint32_t b = allocate_id();
  const std::vector<uint32_t> given{a, b};
  free_ids(given);
  uint32_t got[4];
  allocate_ids(4, got);
  EXPECT_EQ(got[0], b);  // last given back, first handed out
  EXPECT_EQ(got[1], a);
  std::vector<uint32_t> all(got, got + 4);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
  free_ids(got);
  allocate_ids(0, got);  // nothing asked, nothing taken
  EXPECT_EQ(allocate_id(), got[3]);
}

}  // namespace
}  // namespace qm
