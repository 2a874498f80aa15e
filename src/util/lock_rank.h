#pragma once
// Debug checks of the engine's lock order (see index/core/index.h).
//
// Every ranked lock (Mutex and RwLock below, once given a rank) reports its
// blocking acquisitions and its releases here. A thread may wait for a lock
// only if its rank is at least that of every ranked lock it holds; equal
// ranks are locks of one level (several structures of one index). Object
// locks are stricter: without the nesting lock a thread may wait for an
// object lock only above every object lock it holds (its own list, then its
// own map: never a second object); with it, in any order among them. A violation prints what the thread
// holds and aborts. Try-acquisitions never wait, so they are recorded but not
// checked; nor is anything while the thread holds the engine gate
// exclusively (it runs alone and may lock two indexes at once).
//
// Compiled in with QUILLMERE_LOCK_RANKS (debug and check builds); otherwise
// every call is an empty inline function and locks carry no rank.

#include <cstdint>

namespace qm::lock_rank {

/// Rank values. Index tables: kIndexBase + depth * kPerDepth + level, the
/// depth being how far the index is nested below a top-level index.
inline constexpr uint32_t kUnranked = 0;
inline constexpr uint32_t kGate = 1;
inline constexpr uint32_t kNesting = 2;
/// Object locks: a thread takes one object's list before its map; locks of
/// other objects (children being linked or unlinked) only under the nesting
/// lock, and then in any order among object locks.
inline constexpr uint32_t kMembershipList = 3;
inline constexpr uint32_t kAttributeMap = 4;
inline constexpr uint32_t kIndexBase = 16;
inline constexpr uint32_t kPerDepth = 8;
enum IndexLevel : uint32_t { kAttributeTable = 0, kMemberSet = 1, kStructures = 2, kItemTable = 3, kRelation = 4,
                         kReachCounts = 5 };
/// Leaves: taken last, never hold anything else while held.
inline constexpr uint32_t kLeaf = 0xffff0000u;

inline constexpr uint32_t index_rank(uint32_t depth, IndexLevel level) {
  return kIndexBase + depth * kPerDepth + static_cast<uint32_t>(level);
}

#ifdef QUILLMERE_LOCK_RANKS
inline constexpr bool kEnabled = true;
/// Before a blocking acquisition of a lock of `rank`: aborts if the thread
/// holds a ranked lock above it.
void check(uint32_t rank);
/// After any acquisition (blocking or not) of a lock of `rank`.
void acquired(uint32_t rank);
/// At the release of a lock of `rank`.
void released(uint32_t rank);
/// The nesting lock was taken (recursively counted) / released.
void nesting_taken();
void nesting_released();
#else
inline constexpr bool kEnabled = false;
inline void check(uint32_t) {}
inline void acquired(uint32_t) {}
inline void released(uint32_t) {}
inline void nesting_taken() {}
inline void nesting_released() {}
#endif

}  // namespace qm::lock_rank
