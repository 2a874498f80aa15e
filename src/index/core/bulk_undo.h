#pragma once
// Taking back a bulk add or a merge that ran out of memory (or ids) part-way:
// the objects it brought leave the index again, so that it answers as before.

#include <cstdint>
#include <span>
#include <vector>

#include "index/core/index.h"

namespace qm {

/// After a failed add_object_many: every object of the batch (`records`, in
/// its order) marked in `fresh` (it was not a member before) leaves `index`
/// with whatever of its values was indexed and whichever of its children was
/// linked, and its item slot gets back what `replaced` kept for it, else the
/// placeholder. Objects added again keep their values. Runs inside the
/// caller's undo (a Completion), under its nesting lock.
void forget_new_members(const IndexAPI& index, std::span<Indexable* const> records, const std::vector<char>& fresh,
                        ReplacedItems& replaced);

/// What undoing `mine.union_with(other)` needs, taken before it starts (this
/// may fail; it changes nothing).
struct UnionUndo {
  /// Members of `other` that `mine` did not hold, ascending, with their items
  /// in `other` and the slots `mine` had for them.
  std::vector<StoredItem> taken;
  std::vector<StoredItem> previous;

  UnionUndo(const IndexAPI& mine, const IndexAPI& other);
  /// After a failed union: `other`'s container elements and the objects
  /// only `other` held leave `mine` (and the children only they reached, its
  /// reach). `other` is only read.
  void run(const IndexAPI& mine, const IndexAPI& other);
};

}  // namespace qm
