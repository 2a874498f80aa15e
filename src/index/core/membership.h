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
/// index, then a stable sort by the address of each entry's index (entries
/// that no longer resolve sort as the default index).
template <class Index>
void register_in_list(MembershipListOf<Index>& list, IndexMetaOf<Index> index,
                      const std::shared_ptr<Index>& default_index) {
  // An object's first index (the common case), or its first again once the
  // indexes that held it are gone (a load of objects whose index was
  // dropped): nothing to trim or sort, and the entry goes in the inline slot.
  const auto gone = [](const IndexMetaOf<Index>& entry) { return entry.expired(); };
  if (std::all_of(list.begin(), list.end(), gone)) {
    const std::shared_ptr<Index> i = index.lock();
    list.clear();
    if (i != nullptr && i.get() != default_index.get()) list.push_back(std::move(index));
    return;
  }
  // A short list in order (as registration keeps it) takes the new entry in
  // place: each entry's index is looked at once (whether it resolves, and its
  // address), the dead ones and the default index's go, and the new one goes
  // after the entries at or below its address, into the room a dead one left
  // when there is some (an object moving from a dropped index to a new one).
  constexpr size_t kInPlace = 8;
  const std::shared_ptr<Index> added = index.lock();
  if (added != nullptr && added.get() != default_index.get() && list.size() <= kInPlace) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(added.get());
    std::array<bool, kInPlace> keep{};
    uintptr_t previous = 0;
    size_t live = 0, below = 0;  // entries kept, and those of them at or below `key`
    bool in_order = true;
    for (size_t k = 0; k < list.size(); ++k) {
      const std::shared_ptr<Index> i = list[k].lock();
      if (i == nullptr || i.get() == default_index.get()) continue;
      const uintptr_t at = reinterpret_cast<uintptr_t>(i.get());
      if (live > 0 && at < previous) in_order = false;
      previous = at;
      keep[k] = true;
      below += at <= key ? 1 : 0;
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
  // Allocated before the list changes: running out of memory leaves it as it
  // was, not unsorted.
  absl::InlinedVector<std::pair<uintptr_t, IndexMetaOf<Index>>, 4> keyed;
  keyed.reserve(list.size() + 1);
  list.push_back(std::move(index));
  trim_indexes<Index>(list, default_index, default_index.get());
  // Each entry's key is read once: an index dropped by another thread during
  // the sort must not change the order the sort sees. An insertion sort: the
  // lists are short, and it takes no room.
  for (auto& entry : list) {
    const std::shared_ptr<Index> i = entry.lock();
    const uintptr_t key = reinterpret_cast<uintptr_t>(i ? i.get() : default_index.get());
    size_t at = keyed.size();
    keyed.emplace_back(key, std::move(entry));
    for (; at > 0 && keyed[at - 1].first > key; --at) std::swap(keyed[at - 1], keyed[at]);
  }
  for (size_t k = 0; k < keyed.size(); ++k) list[k] = std::move(keyed[k].second);
}

}  // namespace qm
