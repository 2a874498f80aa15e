#include "index/core/structures/shards/hashmap/sharded_hashmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm {
namespace {

/// A key with its hash fixed at construction, equal by hash and payload.
struct HashedKey {
  uint64_t fixed_hash;
  int payload;
  uint64_t hash() const { return fixed_hash; }
  friend bool operator==(const HashedKey&, const HashedKey&) = default;
};

using Map = ShardedHashMap<HashedKey, std::vector<uint32_t>>;

void add(Map& map, const HashedKey& key, uint32_t id) {
  auto shard = map.get_shard(key.hash());
  (*shard)[key].push_back(id);
}

TEST(ShardedHashMap, ShardSelection) {
  // Hash -> shard, from the multiply-rotate-mask rule: bits 38 to 41 of the
  // product. Includes the stored hashes of Int 0, Int 1 and Str "abc".
  const struct {
    uint64_t hash;
    uint64_t shard;
  } cases[] = {{0, 0},
               {1, 11},
               {2, 7},
               {12157901119326311915ULL, 15},
               {6743913313246475480ULL, 8},
               {9137591445152544701ULL, 6},
               {UINT64_MAX, 4}};
  Map map;
  for (const auto& c : cases) {
    EXPECT_EQ(shard_index(c.hash, 15), c.shard) << c.hash;
    EXPECT_EQ(map.shard_of(c.hash), c.shard) << c.hash;
  }
  for (uint64_t h = 0; h < 5000; ++h) {
    const uint64_t x = h * 0x9e3779b97f4a7c15ULL;
    ASSERT_EQ(shard_index(x, 15), ((x * 0xf1357aea2e62a9c5ULL) >> 38) & 15) << x;
  }
  EXPECT_EQ(map.shard_count(), 16u);
  EXPECT_EQ(Map::with_shard_count(4).shard_of(UINT64_MAX), 0u);  // 4 & 3
}

TEST(ShardedHashMap, EntriesGetAndCounts) {
  Map map;
  EXPECT_EQ(map.entry_count(), 0u);
  EXPECT_FALSE(map.get({1, 1}).has_value());
  EXPECT_EQ(map.entry_count(), 0u) << "a miss inserts nothing";

  // Keys 0..199 spread over the shards; equal keys share one entry; keys
  // with one hash but different payloads are different entries.
  for (int i = 0; i < 200; ++i) add(map, {static_cast<uint64_t>(i) * 0x12345, i}, i);
  add(map, {0, 0}, 1000);
  add(map, {0, 7}, 1001);
  EXPECT_EQ(map.entry_count(), 201u);
  EXPECT_EQ(map.get({0, 0}), (std::vector<uint32_t>{0, 1000}));
  EXPECT_EQ(map.get({0, 7}), (std::vector<uint32_t>{1001}));

  std::optional<std::vector<uint32_t>> copy = map.get({5 * 0x12345, 5});
  ASSERT_TRUE(copy.has_value());
  copy->push_back(99);
  EXPECT_EQ(map.get({5 * 0x12345, 5}), (std::vector<uint32_t>{5})) << "get returns a copy";

  std::vector<size_t> per_shard;
  map.for_each_shard_mut([&](Map::Map& shard) {
    per_shard.push_back(shard.size());
    for (auto& [key, ids] : shard) ids.push_back(7);
  });
  ASSERT_EQ(per_shard.size(), 16u);
  size_t total = 0;
  for (size_t n : per_shard) total += n;
  EXPECT_EQ(total, 201u);
  EXPECT_EQ(map.get({0, 7}), (std::vector<uint32_t>{1001, 7}));
  EXPECT_EQ(map.validate(), "");
}

/// Keys that are plain 64-bit hashes, through a custom hash trait.
struct Identity {
  uint64_t operator()(uint64_t key) const { return key; }
};

TEST(ShardedHashMap, ConcurrentWritersAndPoisonedShard) {
  ShardedHashMap<uint64_t, uint32_t, Identity> map;
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 2000;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (uint64_t i = 0; i < kPerThread; ++i) {
        // Every key is written by every thread: counts must add up.
        auto shard = map.get_shard(i);
        ++(*shard)[i];
      }
      (void)t;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(map.entry_count(), kPerThread);
  for (uint64_t i = 0; i < kPerThread; i += 97) EXPECT_EQ(map.get(i), kThreads) << i;
  EXPECT_EQ(map.validate(), "");

  // A failure under a shard guard leaves that shard unusable, the others not.
  const uint64_t poisoned_key = 1;  // shard 11
  EXPECT_THROW(
      {
        auto shard = map.get_shard(poisoned_key);
        throw std::runtime_error("failure while holding the shard");
      },
      std::runtime_error);
  EXPECT_THROW(map.get(poisoned_key), Panic);
  EXPECT_THROW(map.get_shard(poisoned_key), Panic);
  EXPECT_THROW(map.entry_count(), Panic);
  EXPECT_EQ(map.get(0), kThreads) << "shard 0 is unaffected";
}

}  // namespace
}  // namespace qm
