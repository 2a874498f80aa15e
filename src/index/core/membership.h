#pragma once
// The membership list of an Indexable: weak back-references to the engine
// indexes (top-level and nested) that hold the object. Assignment walks it to
// re-index the object; it never keeps an index alive.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "util/sync.h"

namespace qm {

/// One entry: a weak pointer to an engine index (possibly the empty one).
/// Most objects are in one index: one entry is kept inline, more are allocated.
template <class Index>
using IndexMetaOf = std::weak_ptr<Index>;

template <class Index>
using MembershipListOf = absl::InlinedVector<IndexMetaOf<Index>, 1>;

/// Whether `a` and `b` (weak or shared pointers) name the same index (the
/// same owner), or are both empty. Reads no count: the pointers to one index
/// share their owner.
template <class A, class B>
bool same_owner(const A& a, const B& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

/// Keeps, in order, the entries whose index still resolves and is neither
/// `marker` nor `default_index`; drops the rest. Consumes `marker`.
/// Allocates nothing.
template <class Index>
void trim_indexes(MembershipListOf<Index>& list, std::shared_ptr<Index> marker, const Index* default_index) {
  auto drop = [&](const IndexMetaOf<Index>& entry) {
    const std::shared_ptr<Index> index = entry.lock();
    return index == nullptr || index.get() == marker.get() || index.get() == default_index;
  };
  list.erase(std::remove_if(list.begin(), list.end(), drop), list.end());
  marker.reset();
}

/// Registers `index` in a locked list: append, trim against the default
/// index, then a stable sort by each entry's owner (owner_before), so that
/// the entries of one index are adjacent. The order is fixed for an entry's
/// whole life: it does not change when its index goes.
///
/// Registration reads no reference count where it can help it (expired() and
/// owner_before are plain loads): a bulk load registers a million objects,
/// and each count taken and dropped is an atomic operation on the index's
/// shared counter, which other threads of the load are touching meanwhile.
template <class Index>
void register_in_list(MembershipListOf<Index>& list, IndexMetaOf<Index> index,
                      const std::shared_ptr<Index>& default_index) {
  const auto unwanted = [&](const IndexMetaOf<Index>& entry) {
    return entry.expired() || same_owner(entry, default_index);
  };
  // An object's first index (the common case), or its first again once the
  // indexes that held it are gone (a load of objects whose index was
  // dropped): nothing to trim or sort, and the entry goes in the inline slot.
  const auto gone = [](const IndexMetaOf<Index>& entry) { return entry.expired(); };
  if (std::all_of(list.begin(), list.end(), gone)) {
    list.clear();
    if (!unwanted(index)) list.push_back(std::move(index));
    return;
  }
  // A short list in order (as registration keeps it) takes the new entry in
  // place: each entry is looked at once (whether it resolves, and its
  // owner), the dead ones and the default index's go, and the new one goes
  // after the entries at or before its owner, into the room a dead one left
  // when there is some (an object moving from a dropped index to a new one).
  constexpr size_t kInPlace = 8;
  if (!unwanted(index) && list.size() <= kInPlace) {
    std::array<bool, kInPlace> keep{};
    const IndexMetaOf<Index>* previous = nullptr;
    size_t live = 0, below = 0;  // entries kept, and those of them at or before `index`
    bool in_order = true;
    for (size_t k = 0; k < list.size(); ++k) {
      if (unwanted(list[k])) continue;
      if (previous != nullptr && list[k].owner_before(*previous)) in_order = false;
      previous = &list[k];
      keep[k] = true;
      below += index.owner_before(list[k]) ? 0 : 1;
      ++live;
    }
    if (in_order) {
      // Room first: on failure nothing has changed.
      if (live == list.size() && list.size() == list.capacity()) list.reserve(list.size() + 1);
      size_t kept = 0;
      for (size_t k = 0; k < list.size(); ++k) {
        if (!keep[k]) continue;
        if (kept != k) list[kept] = std::move(list[k]);
        ++kept;
      }
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(below), std::move(index));
      return;
    }
  }
  // Room first: running out of memory leaves the list as it was.
  list.reserve(list.size() + 1);
  list.push_back(std::move(index));
  trim_indexes<Index>(list, default_index, default_index.get());
  // An insertion sort: the lists are short, and it takes no room. The
  // owners do not change while it runs, whatever other threads drop.
  for (size_t k = 1; k < list.size(); ++k)
    for (size_t at = k; at > 0 && list[at].owner_before(list[at - 1]); --at) std::swap(list[at - 1], list[at]);
}

}  // namespace qm
