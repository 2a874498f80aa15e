#pragma once
// ShardedHashMap: a hash map split into a fixed power-of-two number of shards,
// each an independently locked absl::flat_hash_map. Writers to different
// shards do not wait for each other; readers of one shard share its lock.
//
// Keys give their 64-bit hash, read through HashOf (StoredHash<K> by default:
// key.hash(), which a key keeps or works out cheaply). That hash picks the
// shard (shard_index) and, passed through absl's seeded mixer, the bucket
// inside it. Keys that compare equal must give equal hashes.
//
// Locking: a thread never holds two shard locks of one map. A shard whose lock
// was poisoned by a panic under its write guard panics on every later access.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "util/oom.h"
#include "util/panic.h"
#include "util/sync.h"

namespace qm {

/// The precomputed hash of a key: its `hash` member (as in PyValue).
/// Specialise, or pass another HashOf, for keys that keep it elsewhere.
template <class K>
struct StoredHash {
  uint64_t operator()(const K& key) const { return key.hash(); }
};

/// The shard of `hash` in a map of `shard_mask` + 1 shards: the product of
/// the hash with the fast hasher's multiplier, rotated left by 26, masked.
uint64_t shard_index(uint64_t hash, uint64_t shard_mask);

template <class K, class V, class HashOf = StoredHash<K>, class Eq = std::equal_to<K>>
class ShardedHashMap {
  /// In-shard hasher: the key's hash through absl's per-process-seeded mix,
  /// so that weak hashes (a raw Python hash) still spread over buckets.
  struct InnerHash {
    size_t operator()(const K& key) const { return absl::Hash<uint64_t>{}(HashOf{}(key)); }
  };

 public:
  /// A shard. Its allocations are covered (util/oom.h): after inserting,
  /// check for a failure (oom::try_emplace_or_fail does both).
  using Map = absl::flat_hash_map<K, V, InnerHash, Eq, oom::CoveredAllocator<std::pair<const K, V>>>;
  using ShardGuard = typename RwLock<Map>::WriteGuard;
  static constexpr size_t kDefaultShardCount = 16;

  /// A map of `n` empty shards; `n` must be a power of two.
  static ShardedHashMap with_shard_count(size_t n) { return ShardedHashMap(n); }
  ShardedHashMap() : ShardedHashMap(kDefaultShardCount) {}
  ShardedHashMap(ShardedHashMap&&) noexcept = default;
  ShardedHashMap& operator=(ShardedHashMap&&) noexcept = default;

  size_t shard_count() const { return shard_count_; }
  /// The shard that holds keys of hash `hash`.
  size_t shard_of(uint64_t hash) const {
    const size_t index = shard_index(hash, shard_count_ - 1);
    if (index >= shard_count_) panic("shard index out of range");
    return index;
  }

  /// Write-locks the shard of `hash`; the lock is held until the guard drops.
  ShardGuard get_shard(uint64_t hash) { return shards_[shard_of(hash)].map.write(); }

  /// A copy of the value under `key`, or nothing. The shard's read lock is
  /// held only for the look-up and the copy.
  std::optional<V> get(const K& key) const {
    auto guard = shards_[shard_of(HashOf{}(key))].map.read();
    auto it = guard->find(key);
    if (it == guard->end()) return std::nullopt;
    return std::optional<V>(it->second);
  }

  /// Entries over all shards, read one shard at a time (not a snapshot).
  size_t entry_count() const {
    size_t n = 0;
    for (size_t i = 0; i < shard_count_; ++i) n += shards_[i].map.read()->size();
    return n;
  }

  /// Calls f(Map&) for shards 0 to shard_count() - 1, holding one shard's
  /// write lock at a time.
  template <class F>
  void for_each_shard_mut(F&& f) {
    for (size_t i = 0; i < shard_count_; ++i) {
      auto guard = shards_[i].map.write();
      f(*guard);
    }
  }
  /// Calls f(const Map&) for every shard in order under its read lock.
  template <class F>
  void for_each_shard(F&& f) const {
    for (size_t i = 0; i < shard_count_; ++i) {
      auto guard = shards_[i].map.read();
      f(*guard);
    }
  }

  /// Calls f(const Map&) for every shard whose read lock is free right now,
  /// in order; busy shards (or poisoned ones) are skipped. Never waits.
  template <class F>
  void for_each_free_shard(F&& f) const {
    const auto read_if_free = [](const RwLock<Map>& map) -> std::optional<typename RwLock<Map>::ReadGuard> {
      try {
        return map.try_read();
      } catch (const Panic&) {
        return std::nullopt;  // poisoned
      }
    };
    for (size_t i = 0; i < shard_count_; ++i) {
      if (auto guard = read_if_free(shards_[i].map)) f(**guard);
    }
  }

  /// Gives every shard's lock `rank` (util/lock_rank.h).
  void set_rank(uint32_t rank) {
    for (size_t i = 0; i < shard_count_; ++i) shards_[i].map.set_rank(rank);
  }

  /// Empty when every key sits in the shard its hash selects.
  std::string validate() const {
    for (size_t i = 0; i < shard_count_; ++i) {
      auto guard = shards_[i].map.read();
      for (const auto& entry : *guard) {
        const size_t want = shard_of(HashOf{}(entry.first));
        if (want != i) {
          return "key of shard " + std::to_string(want) + " stored in shard " + std::to_string(i);
        }
      }
    }
    return {};
  }

 private:
  /// Own cache line per shard, so that writers on neighbouring shards do not
  /// contend on the lock word.
  struct alignas(64) Shard {
    RwLock<Map> map;
  };

  explicit ShardedHashMap(size_t n) : shard_count_(n) {
    if (n == 0 || (n & (n - 1)) != 0) panic("shard count must be a power of two");
    shards_ = std::make_unique<Shard[]>(n);
  }

  size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace qm
