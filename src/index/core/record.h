#pragma once
// The native record of an Indexable object: its id, its attribute map and
// its membership list, each of the two behind its own lock, in one block.
//
// The Python object and the engine-side copies (item tables, indexable
// values) share the block through a counted pointer (IndexableRef), so they
// all see the same attributes and the same list. The block owns its id: the
// id goes back to the allocator when the last reference goes, which is never
// before the Python object is released (every engine-side copy also holds
// the object).
//
// Invariant relied on by the cyclic GC: the attribute map is only ever
// mutated by a thread that holds the GIL (construction, and the final store of
// an assignment, which takes the map's mutex *and* holds the GIL). Engine code
// only reads the map under its mutex. Traversal, which runs with the GIL, may
// therefore read the map without the mutex and always sees the same
// references within one collection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "index/core/membership.h"
#include "index/core/record_ref.h"
#include "index/core/structures/growing_map/growing_map.h"
#include "index/core/value.h"
#include "util/sync.h"

namespace qm {

class IndexAPI;  // the engine index (index/core/index.h)

using IndexMeta = IndexMetaOf<IndexAPI>;
using MembershipList = MembershipListOf<IndexAPI>;
/// Sized to the object: as many slots as it has attributes (or a few more
/// after assignments added some), in insertion order.
using AttributeMap = GrowingMap<uint32_t, PyValue>;

/// The values an index holds (or is to take) for an object: its map, or,
/// while an assignment is in progress, its map with the assigned value in
/// place of (or after) the attribute's current one.
struct HeldValues {
  static constexpr uint32_t kNoAttribute = UINT32_MAX;
  const AttributeMap* map = nullptr;
  uint32_t attribute = kNoAttribute;
  const PyValue* value = nullptr;

  /// Calls f(attribute, value) for each, in map order; stops when f
  /// returns false.
  template <class F>
  void each(F&& f) const {
    bool seen = false;
    for (const auto& [a, v] : *map) {
      if (value != nullptr && a == attribute) {
        seen = true;
        if (!f(a, *value)) return;
      } else if (!f(a, v)) {
        return;
      }
    }
    if (value != nullptr && !seen) f(attribute, *value);
  }
};

/// The two locks of a record: one word each (util/sync.h), as every object has them.
using MembershipLock = Mutex<MembershipList, CompactMutex>;
using AttributeLock = Mutex<AttributeMap, CompactMutex>;

/// Message of a panic raised by reading through a poisoned attribute lock.
inline constexpr const char* kCannotReadIndexable = "cannot read from indexable";

struct Indexable {
  /// The locks are mutable: holders of a const record (engine copies) lock
  /// them to read or to register an index.
  mutable MembershipLock indexes;
  mutable AttributeLock attributes;
  const uint32_t id;

  Indexable(const Indexable&) = delete;
  Indexable& operator=(const Indexable&) = delete;

  /// A new record with an empty list, the map `map` and the id `id`, which it
  /// owns from now on (given back even when the allocation fails).
  static IndexableRef make(AttributeMap&& map, uint32_t id);
  /// An empty record with a freshly allocated id.
  static IndexableRef make_default();

  /// Registers `index` in the membership list (lock, append, trim, sort).
  /// Must not be called while holding the GIL.
  void register_index(IndexMeta index) const;

  /// The bytes of the block, of what its map and list own, and of what
  /// their values hold natively (for `__sizeof__`). Reads the map without its
  /// mutex: the caller holds the GIL (see the invariant above); the list only
  /// when its mutex is free. May panic through a poisoned list mutex.
  size_t owned_bytes() const;

 private:
  friend void record_ref_detail::retain(const Indexable*) noexcept;
  friend void record_ref_detail::release(const Indexable*) noexcept;
  Indexable(AttributeMap&& map, uint32_t id);
  ~Indexable();

  // 32 bits: with the id, the block is 72 bytes, which malloc serves from
  // an 80-byte chunk (a 64-bit count made it 80 bytes, served from 96).
  // Every reference is a word somewhere, so 2^32 of them cannot fit in
  // memory; retain() still stops the process rather than wrap.
  mutable std::atomic<uint32_t> refs_{1};
};

/// Asks for the record's block ahead of use, for writing: both lines it
/// spans. Its chunk is 16-byte aligned, so the id and the count (at 64)
/// always sit on the line after the one it starts on.
inline void prefetch_record(const Indexable* record) noexcept {
  const char* const at = reinterpret_cast<const char*>(record);
  __builtin_prefetch(at, 1);
  __builtin_prefetch(at + 64, 1);
}

}  // namespace qm
