#pragma once
// Re-indexing one attribute of one object in every index that holds it, as
// one change: either every index takes the new value, or (when memory or ids
// run out part-way) every index is left with the old one.

#include <cstdint>

#include "index/indexable.h"
#include "index/core/value.h"

namespace qm {
class BusyObject;
}

namespace qm {

/// Re-indexes `id` for `attribute` = `value` over `old` (null: the object had
/// no such attribute) in the indexes of `entries` that still hold the object
/// (an index named twice in a row is visited once; the list is sorted by
/// index). On failure the indexes already changed get `old` back and the
/// error propagates. The caller holds the object's attribute map, not the GIL.
/// Objects reached or let go on the way settle in the reaches once every
/// index has the value; `busy` (the caller's mark of the object) then says
/// which value each index holds.
void reindex_attribute(const MembershipList& entries, uint32_t id, uint32_t attribute, const PyValue* old,
                       const PyValue& value, BusyObject* busy = nullptr);

}  // namespace qm
