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
//
// The shards are allocated by the first write (get_shard): a map that never
// holds a key (an attribute of numbers or strings only) costs a few words.
// Readers of a map without shards see it empty.

#include <atomic>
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
  /// Moves are for building: nothing may use either map meanwhile.
  ShardedHashMap(ShardedHashMap&& other) noexcept
      : shard_count_(other.shard_count_),
        rank_(other.rank_),
        shards_(other.shards_.exchange(nullptr, std::memory_order_relaxed)) {}
  ShardedHashMap& operator=(ShardedHashMap&& other) noexcept {
    if (this != &other) {
      delete[] shards_.exchange(other.shards_.exchange(nullptr, std::memory_order_relaxed), std::memory_order_relaxed);
      shard_count_ = other.shard_count_;
      rank_ = other.rank_;
    }
    return *this;
  }
  ShardedHashMap(const ShardedHashMap&) = delete;
  ShardedHashMap& operator=(const ShardedHashMap&) = delete;
  ~ShardedHashMap() { delete[] shards_.load(std::memory_order_relaxed); }

  size_t shard_count() const { return shard_count_; }
  /// The shard that holds keys of hash `hash`.
  size_t shard_of(uint64_t hash) const {
    const size_t index = shard_index(hash, shard_count_ - 1);
    if (index >= shard_count_) panic("shard index out of range");
    return index;
  }

  /// Write-locks the shard of `hash` (making the shards on first use; on
  /// failure, OutOfMemory, nothing has changed); the lock is held until the
  /// guard drops.
  ShardGuard get_shard(uint64_t hash) { return made_shards()[shard_of(hash)].map.write(); }
  /// Write-locks the shard of `hash` when the shards exist (none are made:
  /// for removals, which allocate nothing).
  std::optional<ShardGuard> existing_shard(uint64_t hash) {
    Shard* shards = shards_if_any();
    if (shards == nullptr) return std::nullopt;
    return shards[shard_of(hash)].map.write();
  }

  /// A copy of the value under `key`, or nothing. The shard's read lock is
  /// held only for the look-up and the copy.
  std::optional<V> get(const K& key) const {
    const Shard* shards = shards_if_any();
    if (shards == nullptr) return std::nullopt;
    auto guard = shards[shard_of(HashOf{}(key))].map.read();
    auto it = guard->find(key);
    if (it == guard->end()) return std::nullopt;
    return std::optional<V>(it->second);
  }

  /// Entries over all shards, read one shard at a time (not a snapshot).
  size_t entry_count() const {
    const Shard* shards = shards_if_any();
    size_t n = 0;
    for (size_t i = 0; shards != nullptr && i < shard_count_; ++i) n += shards[i].map.read()->size();
    return n;
  }

  /// Calls f(Map&) for shards 0 to shard_count() - 1, holding one shard's
  /// write lock at a time (none when no shard was ever written).
  template <class F>
  void for_each_shard_mut(F&& f) {
    Shard* shards = shards_if_any();
    for (size_t i = 0; shards != nullptr && i < shard_count_; ++i) {
      auto guard = shards[i].map.write();
      f(*guard);
    }
  }
  /// Calls f(const Map&) for every shard in order under its read lock.
  template <class F>
  void for_each_shard(F&& f) const {
    const Shard* shards = shards_if_any();
    for (size_t i = 0; shards != nullptr && i < shard_count_; ++i) {
      auto guard = shards[i].map.read();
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
    const Shard* shards = shards_if_any();
    for (size_t i = 0; shards != nullptr && i < shard_count_; ++i) {
      if (auto guard = read_if_free(shards[i].map)) f(**guard);
    }
  }

  /// Gives every shard's lock `rank` (util/lock_rank.h).
  void set_rank(uint32_t rank) {
    rank_ = rank;
    Shard* shards = shards_if_any();
    for (size_t i = 0; shards != nullptr && i < shard_count_; ++i) shards[i].map.set_rank(rank);
  }

  /// Empty when every key sits in the shard its hash selects.
  std::string validate() const {
    const Shard* shards = shards_if_any();
    for (size_t i = 0; shards != nullptr && i < shard_count_; ++i) {
      auto guard = shards[i].map.read();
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
  }

  Shard* shards_if_any() const { return shards_.load(std::memory_order_acquire); }
  Shard* made_shards() {
    if (Shard* shards = shards_if_any()) [[likely]] return shards;
    // Writers racing here each make a set; the first published wins.
    Shard* made = new Shard[shard_count_];
    for (size_t i = 0; i < shard_count_; ++i) made[i].map.set_rank(rank_);
    Shard* expected = nullptr;
    if (shards_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    delete[] made;
    return expected;
  }

  size_t shard_count_;
  uint32_t rank_ = lock_rank::kUnranked;
  std::atomic<Shard*> shards_{nullptr};
};

}  // namespace qm
