// OrderedPoints::add_sorted: a sorted batch of pairs, each leaf written once.
//
// Each path allocates everything it needs (leaves, the batch's new sets,
// room in the vectors) before it changes anything, so that a failed
// allocation leaves the table as it was. The one change that can still fail
// is adding ids to a set already recorded; those come first, and are taken
// back should one of them fail.

#include <algorithm>
#include <cstring>

#include "index/core/structures/ordered_points/ordered_points.h"
#include "index/core/structures/ordered_points/leaf_flags.h"
#include "util/oom.h"
#include "util/panic.h"

namespace qm {

namespace {

using Pair = std::pair<uint64_t, uint32_t>;

// Leaves made from a batch take this many keys, or, for keys past the last
// one, as many as fit (like add(), which fills leaves in ascending order).
// The room left takes most of a later batch a tenth the size of the table,
// and single adds, without a split: loaded into full leaves, 1,000,000
// random keys made 100,000 later random adds about 1.8 times dearer.
constexpr size_t kBatchFill = OrderedPoints::kLeafSlots * 7 / 8;

// A batch of fewer pairs than one per this many keys recorded goes in one
// add() at a time. Merging reads each leaf it touches twice (to plan, then
// to write) and rebuilds the leaf vector when one overflows; add() of sorted
// pairs finds the leaf in cache after its first pair. Into 1,000,000 keys,
// 64,000 sorted pairs went in faster one add at a time, 100,000 about as
// fast either way, more faster merged.
constexpr size_t kMergeRatio = 10;

// A recorded set gaining at least this many ids takes them as one bitmap.
constexpr size_t kBulkIds = 16;

// Calls f(first, last) for each run [first, last) of pairs sharing a key.
template <class F>
void each_key(std::span<const Pair> pairs, F&& f) {
  for (size_t a = 0; a < pairs.size();) {
    size_t b = a + 1;
    while (b < pairs.size() && pairs[b].first == pairs[a].first) ++b;
    f(a, b);
    a = b;
  }
}

// Whether the run [a, b) of one key holds more than one id (its ids ascend).
bool shared_key(std::span<const Pair> pairs, size_t a, size_t b) { return pairs[b - 1].second != pairs[a].second; }

// A set of `ids` (ascending, distinct) and `also` (not among them, when
// given), at least two in all: inline up to three, as add() leaves them.
HybridSet make_set(std::span<const uint32_t> ids, const uint32_t* also = nullptr) {
  const size_t n = ids.size() + (also != nullptr ? 1 : 0);
  if (n < CenteredArray::kCapacity) {
    HybridSet set;
    if (also != nullptr) set.add(*also);
    for (uint32_t id : ids) set.add(id);
    return set;
  }
  Bitmap bitmap = Bitmap::from_ids(ids);
  if (also != nullptr) bitmap.add(*also);
  return HybridSet::from_bitmap(std::move(bitmap));
}

using leaf_flags::below;
using leaf_flags::Flags;
static_assert(OrderedPoints::kLeafSlots == 128, "a leaf's set flags are one 128-bit word");

template <class V>
void make_room(V& v, size_t want, bool exact) {
  if (v.capacity() < want) v.reserve(exact ? want : std::max(want, v.capacity() * 2));
}

// Leaves for `keys` keys filled with at most kBatchFill each.
size_t leaves_for(size_t keys) { return (keys + kBatchFill - 1) / kBatchFill; }

}  // namespace

void OrderedPoints::add_sorted(std::span<const Pair> pairs) {
  if (pairs.empty()) return;
  if (!std::is_sorted(pairs.begin(), pairs.end())) return add_each(pairs);
  if (leaves_.empty()) return append_sorted(pairs, kBatchFill);
  const Leaf& last = *leaves_.back();
  if (pairs.front().first > last.keys[last.size - 1]) return append_sorted(pairs, kLeafSlots);
  if (pairs.size() * kMergeRatio < size_) return add_each(pairs);
  merge_sorted(pairs);
}

void OrderedPoints::add_each(std::span<const Pair> pairs) {
  std::vector<bool> added(pairs.size());
  size_t done = 0;
  oom::undo_on_failure(
      [&] {
        for (; done < pairs.size(); ++done) {
          const uint64_t before = ids_;
          add(pairs[done].first, pairs[done].second);
          added[done] = ids_ != before;
        }
      },
      [&] {
        for (size_t i = done; i-- > 0;)
          if (added[i]) remove(pairs[i].first, pairs[i].second);
      });
}

void OrderedPoints::reserve_sets(size_t more, bool exact) {
  if (more <= free_sets_.size()) return;
  const size_t want = sets_.size() + (more - free_sets_.size());
  if (want >= uint64_t{UINT32_MAX}) panic("too many shared keys");
  make_room(sets_, want, exact);
  // As in store_set: room for every set in the free list.
  make_room(free_sets_, want, exact);
}

uint32_t OrderedPoints::store_reserved(HybridSet set) {
  if (!free_sets_.empty()) {
    const uint32_t where = free_sets_.back();
    free_sets_.pop_back();
    sets_[where] = std::move(set);
    return where;
  }
  sets_.push_back(std::move(set));  // reserved: cannot fail
  return static_cast<uint32_t>(sets_.size() - 1);
}

void OrderedPoints::append_sorted(std::span<const Pair> pairs, size_t fill) {
  size_t keys = 0, shared = 0;
  each_key(pairs, [&](size_t a, size_t b) {
    ++keys;
    shared += shared_key(pairs, a, b);
  });
  Leaf* const last = leaves_.empty() ? nullptr : leaves_.back().get();
  const size_t room = last != nullptr ? kLeafSlots - last->size : 0;
  const size_t spill = keys > room ? keys - room : 0;
  const size_t count = (spill + fill - 1) / fill;

  std::vector<std::unique_ptr<Leaf>> made;
  made.reserve(count);
  for (size_t i = 0; i < count; ++i) made.push_back(std::make_unique<Leaf>());
  std::vector<HybridSet> built;
  built.reserve(shared);
  std::vector<uint32_t> scratch;
  each_key(pairs, [&](size_t a, size_t b) {
    if (!shared_key(pairs, a, b)) return;
    scratch.clear();
    for (size_t i = a; i < b; ++i)
      if (i == a || pairs[i].second != pairs[i - 1].second) scratch.push_back(pairs[i].second);
    built.push_back(make_set(scratch));
  });
  // A table built from nothing gets what it holds; one that grows, room to grow.
  const bool exact = last == nullptr;
  make_room(leaves_, leaves_.size() + count, exact);
  make_room(fences_, fences_.size() + count, exact);
  reserve_sets(shared, exact);

  // Nothing can fail from here on. The spill goes evenly over the new leaves.
  const size_t base = count > 0 ? spill / count : 0, longer = count > 0 ? spill % count : 0;
  Leaf* into = last;
  size_t limit = kLeafSlots, next_leaf = 0, next_set = 0;
  each_key(pairs, [&](size_t a, size_t b) {
    const uint64_t key = pairs[a].first;
    if (into == nullptr || into->size == limit) {
      into = made[next_leaf].get();
      limit = base + (next_leaf < longer ? 1 : 0);
      fences_.push_back(leaves_.empty() ? 0 : key);
      leaves_.push_back(std::move(made[next_leaf++]));
    }
    const size_t s = into->size;
    into->keys[s] = key;
    uint64_t n = 1;
    if (!shared_key(pairs, a, b)) {
      into->refs[s] = pairs[a].second;
    } else {
      HybridSet& set = built[next_set++];
      n = set.cardinality();
      into->refs[s] = store_reserved(std::move(set));
      into->set_multi(s, true);
    }
    into->ids += n;
    ids_ += n;
    ++into->size;
    ++size_;
  });
}

void OrderedPoints::merge_sorted(std::span<const Pair> pairs) {
  // What a key of the batch does: a new key with one id or several, a key
  // with an inline id that gains others, a key with a set that gains ids
  // (one at a time, or as one bitmap).
  enum class Kind : uint8_t { Inline, Set, ToSet, Grow, GrowBulk };
  struct Run {
    uint64_t key;
    size_t first;  // its ids not yet recorded: ids[first, first + count)
    size_t count;
    size_t leaf;
    uint32_t slot;  // the key's slot in its leaf, or where it goes in
    uint32_t set;   // in `built`
    Kind kind;
    bool is_new() const { return kind == Kind::Inline || kind == Kind::Set; }
  };

  std::vector<uint32_t> ids;
  ids.reserve(pairs.size());
  std::vector<Run> runs;
  std::vector<HybridSet> built;
  size_t li = locate(pairs.front().first), s = leaves_[li]->lower(pairs.front().first);
  each_key(pairs, [&](size_t a, size_t b) {
    const uint64_t key = pairs[a].first;
    const Leaf* leaf_ptr = leaves_[li].get();
    if (li + 1 < leaves_.size() && key >= fences_[li + 1]) {
      li = locate(key);
      leaf_ptr = leaves_[li].get();
      // The search's reads depend on each other: ask for all the lines at once.
      for (size_t k = 0; k < kLeafSlots; k += 8) __builtin_prefetch(leaf_ptr->keys + k);
      s = leaf_ptr->lower(key);
    } else {
      // Later keys of one leaf: a walk on from the last, not a search.
      while (s < leaf_ptr->size && leaf_ptr->keys[s] < key) ++s;
    }
    const Leaf& leaf = *leaf_ptr;
    const bool known = s < leaf.size && leaf.keys[s] == key;
    const bool multi = known && leaf.is_multi(s);
    const size_t first = ids.size();
    for (size_t i = a; i < b; ++i) {
      const uint32_t id = pairs[i].second;
      if (i > a && id == pairs[i - 1].second) continue;
      if (known && (multi ? sets_[leaf.refs[s]].contains(id) : leaf.refs[s] == id)) continue;
      ids.push_back(id);  // reserved: the pointer below stays valid
    }
    const size_t count = ids.size() - first;
    if (count == 0) return;
    const std::span<const uint32_t> fresh(ids.data() + first, count);
    Run run{key, first, count, li, static_cast<uint32_t>(s), static_cast<uint32_t>(built.size()), Kind::Inline};
    if (!known) {
      if (count > 1) {
        run.kind = Kind::Set;
        built.push_back(make_set(fresh));
      }
    } else if (!multi) {
      run.kind = Kind::ToSet;
      built.push_back(make_set(fresh, &leaf.refs[s]));
    } else if (count >= kBulkIds) {
      run.kind = Kind::GrowBulk;
      built.push_back(HybridSet::from_bitmap(Bitmap::from_ids(fresh)));
    } else {
      run.kind = Kind::Grow;
    }
    runs.push_back(run);
  });
  if (runs.empty()) return;

  // The runs of one leaf are consecutive: [r, end_of(r)).
  const auto end_of = [&](size_t r) {
    size_t e = r;
    while (e < runs.size() && runs[e].leaf == runs[r].leaf) ++e;
    return e;
  };
  const auto new_keys = [&](size_t r, size_t e) {
    size_t n = 0;
    for (; r < e; ++r) n += runs[r].is_new();
    return n;
  };
  size_t extra = 0, stored = 0;
  for (size_t r = 0, e; r < runs.size(); r = e) {
    e = end_of(r);
    const size_t total = leaves_[runs[r].leaf]->size + new_keys(r, e);
    if (total > kLeafSlots) extra += leaves_for(total) - 1;
  }
  for (const Run& run : runs) stored += run.kind == Kind::Set || run.kind == Kind::ToSet;
  std::vector<std::unique_ptr<Leaf>> made;
  made.reserve(extra);
  for (size_t i = 0; i < extra; ++i) made.push_back(std::make_unique<Leaf>());
  std::unique_ptr<Leaf> scratch;
  std::vector<std::unique_ptr<Leaf>> leaves;
  std::vector<uint64_t> fences;
  if (extra > 0) {
    scratch = std::make_unique<Leaf>();
    leaves.reserve(leaves_.size() + extra);
    fences.reserve(leaves_.size() + extra);
  }
  reserve_sets(stored, false);

  // Recorded sets gain their ids first: the only step that can still fail.
  const auto set_of = [&](const Run& run) -> HybridSet& { return sets_[leaves_[run.leaf]->refs[run.slot]]; };
  size_t at = 0;
  oom::undo_on_failure(
      [&] {
        for (; at < runs.size(); ++at) {
          const Run& run = runs[at];
          if (run.kind == Kind::GrowBulk) {
            set_of(run).union_with(std::move(built[run.set]));
          } else if (run.kind == Kind::Grow) {
            HybridSet& set = set_of(run);
            for (size_t i = 0; i < run.count; ++i) set.add(ids[run.first + i]);
          }
        }
      },
      [&] {
        // Run `at` may hold some of its ids (a failed union holds them all).
        for (size_t r = 0; r <= at && r < runs.size(); ++r) {
          const Run& run = runs[r];
          if (run.kind != Kind::Grow && run.kind != Kind::GrowBulk) continue;
          HybridSet& set = set_of(run);
          for (size_t i = 0; i < run.count; ++i) set.remove(ids[run.first + i]);
        }
      });

  // Nothing can fail from here on.
  // The ref of a new key's slot: its id, or its set, stored now.
  const auto new_ref = [&](const Run& run) {
    return run.kind == Kind::Inline ? ids[run.first] : store_reserved(std::move(built[run.set]));
  };
  const auto write_new = [&](Leaf& leaf, size_t s, const Run& run) {
    leaf.keys[s] = run.key;
    leaf.refs[s] = new_ref(run);
    leaf.set_multi(s, run.kind != Kind::Inline);
  };
  size_t moved = 0, next_made = 0, added_keys = 0;
  uint64_t added_ids = 0;
  for (size_t r = 0, e; r < runs.size(); r = e) {
    e = end_of(r);
    const size_t at_leaf = runs[r].leaf;
    Leaf& leaf = *leaves_[at_leaf];
    uint64_t gained = 0;
    for (size_t q = r; q < e; ++q) {
      const Run& run = runs[q];
      gained += run.count;
      if (run.kind == Kind::ToSet) {
        leaf.refs[run.slot] = store_reserved(std::move(built[run.set]));
        leaf.set_multi(run.slot, true);
      }
    }
    const size_t fresh = new_keys(r, e), total = leaf.size + fresh;
    added_ids += gained;
    added_keys += fresh;
    if (total <= kLeafSlots) {
      // In place, from the back: the recorded keys above each new one move
      // up, a block at a time, by the new keys still to place.
      const Flags flags = leaf_flags::load(leaf.multi);
      Flags moved_flags = 0;
      size_t i = leaf.size, w = total;
      for (size_t q = e; q-- > r;) {
        const Run& run = runs[q];
        if (!run.is_new()) continue;
        const size_t pos = run.slot;
        const size_t shift = w - i;
        std::memmove(leaf.keys + pos + shift, leaf.keys + pos, (i - pos) * sizeof(uint64_t));
        std::memmove(leaf.refs + pos + shift, leaf.refs + pos, (i - pos) * sizeof(uint32_t));
        moved_flags |= (flags & below(i) & ~below(pos)) << shift;
        w = pos + shift - 1;
        i = pos;
        leaf.keys[w] = run.key;
        leaf.refs[w] = new_ref(run);
        if (run.kind != Kind::Inline) moved_flags |= Flags{1} << w;
      }
      leaf_flags::store(leaf.multi, (flags & below(i)) | moved_flags);
      leaf.size = static_cast<uint32_t>(total);
      leaf.ids += gained;
      continue;
    }
    // Over several leaves, evenly: the first keeps its place and fence.
    *scratch = leaf;
    leaf.size = 0;
    leaf.ids = 0;
    leaf.multi[0] = leaf.multi[1] = 0;
    for (; moved < at_leaf; ++moved) {
      leaves.push_back(std::move(leaves_[moved]));
      fences.push_back(fences_[moved]);
    }
    const size_t pieces = leaves_for(total);
    size_t i = 0, q = r;
    for (size_t p = 0; p < pieces; ++p) {
      std::unique_ptr<Leaf> dst = p == 0 ? std::move(leaves_[at_leaf]) : std::move(made[next_made++]);
      const size_t want = total / pieces + (p < total % pieces ? 1 : 0);
      for (size_t s = 0; s < want; ++s) {
        while (q < e && !runs[q].is_new()) ++q;
        if (q < e && (i == scratch->size || runs[q].key < scratch->keys[i])) {
          write_new(*dst, s, runs[q]);
          dst->ids += runs[q].count;
          ++q;
        } else {
          scratch->copy_slot(i, *dst, s);
          dst->ids += ids_of_slot(*scratch, i);
          ++i;
        }
      }
      dst->size = static_cast<uint32_t>(want);
      fences.push_back(p == 0 ? fences_[at_leaf] : dst->keys[0]);
      leaves.push_back(std::move(dst));
    }
    moved = at_leaf + 1;
  }
  if (extra > 0) {
    for (; moved < leaves_.size(); ++moved) {
      leaves.push_back(std::move(leaves_[moved]));
      fences.push_back(fences_[moved]);
    }
    leaves_.swap(leaves);
    fences_.swap(fences);
  }
  size_ += added_keys;
  ids_ += added_ids;
}

}  // namespace qm
