#include "util/cell_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qm {
namespace {

TEST(CellPool, CellsAreDistinctAlignedAndReused) {
  CellPool pool;
  std::unordered_set<void*> seen;
  std::vector<void*> cells;
  // More than one slab, so that the chain of a second slab lands on top.
  for (size_t k = 0; k < CellPool::kSlabCells + 10; ++k) {
    void* cell = pool.take();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(cell) % 16, 0u);
    ASSERT_TRUE(seen.insert(cell).second) << "a cell handed out twice";
    std::memset(cell, 0xAB, CellPool::kCellBytes);
    cells.push_back(cell);
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(pool.slabs(), 2u);
#endif
  for (void* cell : cells) pool.give(cell);
  // Everything given back is handed out again before a slab is added.
  for (size_t k = 0; k < cells.size(); ++k) {
    void* cell = pool.take();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(seen.count(cell)) << "a new cell while freed ones wait";
#endif
    pool.give(cell);
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(pool.slabs(), 2u);
#endif
}

// One taker (as the GIL makes it) while other threads give cells back: no
// cell is ever held twice, and none is lost.
TEST(CellPool, OneTakerRacesManyGivers) {
  CellPool pool;
  constexpr size_t kGivers = 3;
  constexpr size_t kRounds = 200000;
  std::vector<std::vector<void*>> handed(kGivers);
  std::vector<std::mutex> locks(kGivers);
  std::atomic<bool> done{false};
  std::atomic<size_t> given{0};
  std::vector<std::thread> givers;
  for (size_t g = 0; g < kGivers; ++g) {
    givers.emplace_back([&, g] {
      for (;;) {
        std::vector<void*> mine;
        {
          std::lock_guard<std::mutex> hold(locks[g]);
          mine.swap(handed[g]);
        }
        for (void* cell : mine) {
          // The taker wrote the cell's number: nobody else may have since.
          EXPECT_EQ(*static_cast<uint64_t*>(cell), reinterpret_cast<uintptr_t>(cell));
          pool.give(cell);
          given.fetch_add(1, std::memory_order_relaxed);
        }
        if (mine.empty() && done.load()) return;
        if (mine.empty()) std::this_thread::yield();
      }
    });
  }
  for (size_t k = 0; k < kRounds; ++k) {
    void* cell = pool.take();
    *static_cast<uint64_t*>(cell) = reinterpret_cast<uintptr_t>(cell);
    std::lock_guard<std::mutex> hold(locks[k % kGivers]);
    handed[k % kGivers].push_back(cell);
  }
  done = true;
  for (std::thread& t : givers) t.join();
  EXPECT_EQ(given.load(), kRounds);
#if !defined(__SANITIZE_ADDRESS__)
  // None was lost: every cell of every slab can be taken again without
  // another slab.
  const size_t slabs = pool.slabs();
  for (size_t k = 0; k < slabs * CellPool::kSlabCells; ++k) (void)pool.take();
  EXPECT_EQ(pool.slabs(), slabs);
#endif
}

}  // namespace
}  // namespace qm
