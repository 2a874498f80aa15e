#pragma once
// The native record of an Indexable object: its id, its attribute map and
// its membership list.
//
// The record keeps the attribute map and the membership list behind shared
// pointers, so engine-side copies (item tables, indexable values) see the
// same attributes and the same list. Exactly one record per id owns it: the
// one inside the Python object (or a default record).
//
// Invariant relied on by the cyclic GC: the attribute map is only ever
// mutated by a thread that holds the GIL (construction, and the final store of
// an assignment, which takes the map's mutex *and* holds the GIL). Engine code
// only reads the map under its mutex. Traversal, which runs with the GIL, may
// therefore read the map without the mutex and always sees the same
// references within one collection.

#include <cstdint>
#include <memory>

#include "index/core/membership.h"
#include "index/core/structures/hybrid_hashmap/hybrid_hashmap.h"
#include "index/core/value.h"
#include "util/sync.h"

namespace qm {

class IndexAPI;  // the engine index (index/core/index.h)

using IndexMeta = IndexMetaOf<IndexAPI>;
using MembershipList = MembershipListOf<IndexAPI>;
using AttributeMap = HybridHashmap<uint32_t, PyValue>;

/// Message of a panic raised by reading through a poisoned attribute lock.
inline constexpr const char* kCannotReadIndexable = "cannot read from indexable";

struct Indexable {
  std::shared_ptr<Mutex<MembershipList>> indexes;
  std::shared_ptr<Mutex<AttributeMap>> attributes;
  uint32_t id = 0;
  bool owns_id = false;

  Indexable() = default;
  Indexable(std::shared_ptr<Mutex<MembershipList>> list, std::shared_ptr<Mutex<AttributeMap>> map, uint32_t id,
            bool owns_id)
      : indexes(std::move(list)), attributes(std::move(map)), id(id), owns_id(owns_id) {
    if constexpr (lock_rank::kEnabled) {
      if (owns_id && indexes) indexes->set_rank(lock_rank::kMembershipList);
      if (owns_id && attributes) attributes->set_rank(lock_rank::kAttributeMap);
    }
  }
  Indexable(const Indexable&) = delete;  // copies never own: use unowned_copy()
  Indexable& operator=(const Indexable&) = delete;
  Indexable(Indexable&& o) noexcept;
  Indexable& operator=(Indexable&& o) noexcept;
  ~Indexable();

  /// An empty record with a freshly allocated id that it owns.
  static Indexable make_default();
  /// A copy sharing the map and the list, with the same id, not owning it.
  Indexable unowned_copy() const { return Indexable(indexes, attributes, id, false); }

  /// Registers `index` in the membership list (lock, append, trim, sort).
  /// Must not be called while holding the GIL.
  void register_index(IndexMeta index) const;
};

}  // namespace qm
