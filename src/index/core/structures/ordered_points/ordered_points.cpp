/*
 * Keeps a sorted map from 64-bit keys to ids in leaves of up to 128 slots, with one fence per leaf
 * giving a lower bound of its keys. A lookup goes through locate() to a leaf, then through lower()
 * to a slot. That slot holds either one id inline or, when its flag is set, the index of a shared
 * set in sets_. Writers keep three counts in step: ids per leaf, keys in size_ and ids in ids_.
 * Removal turns sets back into inline ids, merges sparse leaves and gives back all memory with the
 * last key.
 */
#include "index/core/structures/ordered_points/ordered_points.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "index/core/structures/ordered_points/leaf_flags.h"
#include "util/panic.h"

namespace qm {

namespace {

// The number of elements of the sorted `a[0, n)` below `key` (or at most
// `key`, with `or_equal`), without branches on the data: each step halves
// the range with a conditional move, so the search costs its memory reads
// and no mispredictions.
template <bool kOrEqual>
size_t rank(const uint64_t* a, size_t n, uint64_t key) {
  const uint64_t* base = a;
  while (n > 1) {
    const size_t half = n / 2;
    // Dropping `half` elements is right on both sides: if the probe fails, the answer is below
    // `half`, and the n - half elements kept still cover it. For {10, 20, 30, 40, 50} and key 30,
    // base moves by 2 and then stays, giving 2; with kOrEqual it moves by 2, then 1, giving 3.
    base = (kOrEqual ? base[half - 1] <= key : base[half - 1] < key) ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - a) + (n == 1 && (kOrEqual ? *base <= key : *base < key) ? 1 : 0);
}

}  // namespace

size_t OrderedPoints::Leaf::lower(uint64_t key) const { return rank<false>(keys, size, key); }

size_t OrderedPoints::Leaf::upper(uint64_t key) const { return rank<true>(keys, size, key); }

namespace {

using leaf_flags::below;
using leaf_flags::Flags;
using leaf_flags::load;
using leaf_flags::store;
static_assert(OrderedPoints::kLeafSlots == 128, "a leaf's set flags are one 128-bit word");

}  // namespace

// Needs a free slot and s <= size. It leaves the key and ref of slot s for the caller to fill, and
// the leaf's id count for the caller to raise.
void OrderedPoints::Leaf::open(size_t s) {
  std::memmove(keys + s + 1, keys + s, (size - s) * sizeof(uint64_t));
  std::memmove(refs + s + 1, refs + s, (size - s) * sizeof(uint32_t));
  if ((multi[0] | multi[1]) != 0) {
    const Flags f = load(multi), low = below(s);
    // Flags from s up move one place and bit s becomes 0, so the new slot reads as an inline id.
    // With flags at 1 and 3, opening slot 2 leaves them at 1 and 4.
    store(multi, (f & low) | ((f & ~low) << 1));
  }
  ++size;
}

void OrderedPoints::Leaf::close(size_t s) {
  std::memmove(keys + s, keys + s + 1, (size - s - 1) * sizeof(uint64_t));
  std::memmove(refs + s, refs + s + 1, (size - s - 1) * sizeof(uint32_t));
  if ((multi[0] | multi[1]) != 0) {
    const Flags f = load(multi), low = below(s);
    // The closed slot's own flag lands on bit s - 1 and is masked off there. With flags at 1, 2
    // and 4, closing slot 2 leaves them at 1 and 3.
    store(multi, (f & low) | ((f >> 1) & ~low));
  }
  --size;
}

// The pairs must be strictly ascending, absent from the leaf and few enough to fit. The caller
// adds to the id counts.
void OrderedPoints::Leaf::merge_in(std::span<const std::pair<uint64_t, uint32_t>> pairs) {
  // From the top down: each slot moves once, to where it ends.
  size_t a = size, b = pairs.size(), w = size + pairs.size();
  const Flags flags = load(multi);
  Flags moved = 0;
  while (b > 0) {
    --w;
    // Once the pairs run out, w equals a, so the remaining old slots are already in place and the
    // loop can stop.
    if (a > 0 && keys[a - 1] > pairs[b - 1].first) {
      --a;
      keys[w] = keys[a];
      refs[w] = refs[a];
      if (flags != 0) moved |= ((flags >> a) & 1) << w;
    } else {
      --b;
      keys[w] = pairs[b].first;
      refs[w] = pairs[b].second;
    }
  }
  // Slots below `a` stayed where they were.
  if (flags != 0) store(multi, (flags & below(a)) | moved);
  size += static_cast<uint32_t>(pairs.size());
}

// Counts the vectors by capacity, so spare room is included; sets are counted by their object size
// alone.
size_t OrderedPoints::table_bytes() const {
  return leaves_.capacity() * sizeof(void*) + leaves_.size() * sizeof(Leaf) + fences_.capacity() * sizeof(uint64_t) +
         sets_.capacity() * sizeof(HybridSet) + free_sets_.capacity() * sizeof(uint32_t);
}

// Needs at least one leaf, since the size minus one would wrap on an empty table. The search skips
// fence 0, so its count is the leaf index itself: with fences {0, 100, 200}, keys 100 and 150 both
// give 1.
size_t OrderedPoints::locate(uint64_t key) const {
  // Fence 0 is 0, at most every key: the leaf is the last fence at most `key`.
  return rank<true>(fences_.data() + 1, fences_.size() - 1, key);
}

// Makes room in both vectors before either changes, so a later insertion cannot fail halfway and
// leave them with different lengths. Doubling keeps repeated calls from reallocating each time.
void OrderedPoints::reserve_leaf() {
  const size_t want = leaves_.size() + 1;
  if (leaves_.capacity() < want) leaves_.reserve(std::max<size_t>(4, leaves_.capacity() * 2));
  if (fences_.capacity() < want) fences_.reserve(std::max<size_t>(4, fences_.capacity() * 2));
}

void OrderedPoints::add(uint64_t key, uint32_t id) {
  if (leaves_.empty()) {
    auto first = std::make_unique<Leaf>();
    reserve_leaf();
    fences_.push_back(0);
    leaves_.push_back(std::move(first));
  }
  size_t li = locate(key);
  size_t s = leaves_[li]->lower(key);
  // A key has one slot, however many ids share it; add_to() also handles a pair that is already
  // recorded.
  if (s < leaves_[li]->size && leaves_[li]->keys[s] == key) return add_to(li, s, id);
  if (leaves_[li]->size == kLeafSlots) {
    split(li, key);
    // The split may have put the key's place in the new leaf, so both leaf and slot are searched
    // again.
    li = locate(key);
    s = leaves_[li]->lower(key);
  }
  Leaf& leaf = *leaves_[li];
  leaf.open(s);
  leaf.keys[s] = key;
  leaf.refs[s] = id;
  ++leaf.ids;
  ++size_;
  ++ids_;
}

// Gives the same result as calling add() on each pair, but moves a leaf's slots once per run. If a
// call throws, the pairs before it stay recorded.
void OrderedPoints::add_in_order(std::span<const Pair> pairs) {
  for (size_t i = 0; i < pairs.size();) {
    if (leaves_.empty()) {
      add(pairs[i].first, pairs[i].second);
      ++i;
      continue;
    }
    // The longest run from pairs[i] that add() would put in the leaf of
    // pairs[i] without splitting it: keys below the next leaf's fence, new
    // to the leaf and to each other, as many as the leaf has room for.
    const size_t li = locate(pairs[i].first);
    Leaf& leaf = *leaves_[li];
    const bool last = li + 1 == leaves_.size();
    const size_t most = std::min(pairs.size() - i, kLeafSlots - size_t{leaf.size});
    // The keys ascend: the leaf is searched for the first one only (not at
    // all when it is full), and walked forward for the rest.
    size_t end = i;
    // With keys 5, 7, 7, 9 and a roomy last leaf holding 8, the first run is 5, 7 and is merged.
    // The second 7 is now in the leaf and 9 is a run of one, so both go through add().
    for (size_t s = most == 0 ? 0 : leaf.lower(pairs[i].first); end - i < most; ++end) {
      const uint64_t key = pairs[end].first;
      if (!last && key >= fences_[li + 1]) break;
      if (end > i && key <= pairs[end - 1].first) break;  // repeated (or out of order)
      while (s < leaf.size && leaf.keys[s] < key) ++s;
      if (s < leaf.size && leaf.keys[s] == key) break;
    }
    if (end - i < 2) {
      // A key the leaf holds or that repeats, a full leaf (which add()
      // splits) or a run of one: add() as it comes.
      add(pairs[i].first, pairs[i].second);
      ++i;
      continue;
    }
    leaf.merge_in(pairs.subspan(i, end - i));
    // Each merged pair is a new key with a single id, so all three counts grow by the same amount.
    leaf.ids += end - i;
    size_ += end - i;
    ids_ += end - i;
    i = end;
  }
}

void OrderedPoints::add_to(size_t li, size_t s, uint32_t id) {
  Leaf& leaf = *leaves_[li];
  if (leaf.is_multi(s)) {
    if (!sets_[leaf.refs[s]].add_checked(id)) return;
  } else {
    // The same pair again changes no count. A different id turns the inline one into a set of two.
    if (leaf.refs[s] == id) return;
    HybridSet set = HybridSet::with_id(leaf.refs[s]);
    set.add(id);
    // The set is stored before the slot changes, so if growing sets_ fails the slot still holds
    // its inline id.
    leaf.refs[s] = store_set(std::move(set));
    leaf.set_multi(s, true);
  }
  ++leaf.ids;
  ++ids_;
}

// Returns the set's index in sets_, which a slot keeps as its ref; the index must therefore fit 32
// bits.
uint32_t OrderedPoints::store_set(HybridSet set) {
  if (free_sets_.empty()) {
    if (sets_.size() >= uint64_t{UINT32_MAX}) panic("too many shared keys");
    // The free list keeps room for every set, so that freeing one never
    // allocates.
    if (free_sets_.capacity() < sets_.size() + 1) free_sets_.reserve(std::max<size_t>(8, (sets_.size() + 1) * 2));
    if (sets_.size() == sets_.capacity()) sets_.reserve(std::max<size_t>(8, sets_.capacity() * 2));
  }
  return store_reserved(std::move(set));
}

void OrderedPoints::free_set(uint32_t ref) {
  // The entry is emptied but stays in sets_, because erasing it would shift the indexes that other
  // slots hold.
  sets_[ref] = HybridSet();
  free_sets_.push_back(ref);  // reserved: cannot fail
}

// Needs a full leaf that lacks `key`. It may leave the new leaf empty, so add() must fill it at
// once.
void OrderedPoints::split(size_t li, uint64_t key) {
  auto fresh = std::make_unique<Leaf>();
  reserve_leaf();
  // Nothing can fail from here on.
  Leaf& full = *leaves_[li];
  uint64_t fence = key;
  // With keys 1 to 128 in the last leaf, adding 50 moves 65 to 128 out under fence 65. Adding 129
  // instead opens an empty leaf with fence 129, so ascending keys leave full leaves behind them,
  // not half-full ones.
  if (li + 1 < leaves_.size() || key < full.keys[full.size - 1]) {
    constexpr size_t kHalf = kLeafSlots / 2;
    for (size_t s = kHalf; s < full.size; ++s) {
      full.copy_slot(s, *fresh, s - kHalf);
      // Counted before the flag is cleared below, because the flag decides whether the ref is read
      // as an id or as a set.
      const uint64_t n = ids_of_slot(full, s);
      fresh->ids += n;
      full.ids -= n;
      full.set_multi(s, false);
    }
    fresh->size = full.size - static_cast<uint32_t>(kHalf);
    full.size = kHalf;
    fence = fresh->keys[0];
  }
  // Else the key goes past the end of the last leaf: it starts a new leaf
  // and the full one stays full.
  fences_.insert(fences_.begin() + static_cast<ptrdiff_t>(li + 1), fence);
  leaves_.insert(leaves_.begin() + static_cast<ptrdiff_t>(li + 1), std::move(fresh));
}

// Returns false and changes nothing unless this exact pair is recorded.
bool OrderedPoints::remove(uint64_t key, uint32_t id) {
  if (leaves_.empty()) return false;
  const size_t li = locate(key);
  Leaf& leaf = *leaves_[li];
  const size_t s = leaf.lower(key);
  if (s == leaf.size || leaf.keys[s] != key) return false;
  if (!leaf.is_multi(s)) {
    if (leaf.refs[s] != id) return false;
    // Counts go down before erase_slot(), which may merge or free the leaf and leave `leaf`
    // dangling, or reset ids_ to 0 with the last key.
    --leaf.ids;
    --ids_;
    erase_slot(li, s);
    return true;
  }
  HybridSet& set = sets_[leaf.refs[s]];
  if (!set.contains(id)) return false;
  set.remove(id);
  --leaf.ids;
  --ids_;
  settle(li, s);
  return true;
}

bool OrderedPoints::contains(uint64_t key, uint32_t id) const {
  if (leaves_.empty()) return false;
  const Leaf& leaf = *leaves_[locate(key)];
  const size_t s = leaf.lower(key);
  if (s == leaf.size || leaf.keys[s] != key) return false;
  return leaf.is_multi(s) ? sets_[leaf.refs[s]].contains(id) : leaf.refs[s] == id;
}

uint64_t OrderedPoints::count(uint64_t key) const {
  if (leaves_.empty()) return 0;
  const Leaf& leaf = *leaves_[locate(key)];
  const size_t s = leaf.lower(key);
  if (s == leaf.size || leaf.keys[s] != key) return 0;
  return ids_of_slot(leaf, s);
}

Bitmap OrderedPoints::ids(uint64_t key) const {
  if (leaves_.empty()) return Bitmap();
  const Leaf& leaf = *leaves_[locate(key)];
  const size_t s = leaf.lower(key);
  if (s == leaf.size || leaf.keys[s] != key) return Bitmap();
  if (leaf.is_multi(s)) return sets_[leaf.refs[s]].to_bitmap();
  Bitmap one;
  one.add(leaf.refs[s]);
  return one;
}

// Both ends are inclusive.
Bitmap OrderedPoints::range_ids(uint64_t lo, uint64_t hi) const {
  Bitmap out;
  if (leaves_.empty() || lo > hi) return out;
  std::vector<uint32_t> loose;
  // The first slot may be one past the leaf's end when `lo` falls between two leaves; the walk
  // then goes on to the next leaf.
  for (size_t li = locate(lo), s = leaves_[li]->lower(lo); li < leaves_.size(); ++li, s = 0) {
    const Leaf& leaf = *leaves_[li];
    for (; s < leaf.size; ++s) {
      if (leaf.keys[s] > hi) goto done;
      if (!leaf.is_multi(s)) {
        loose.push_back(leaf.refs[s]);
      } else if (const Bitmap* large = sets_[leaf.refs[s]].large()) {
        out.or_inplace(*large);
      } else {
        each_in_set(sets_[leaf.refs[s]], [&](uint32_t id) { loose.push_back(id); });
      }
    }
  }
done:
  // Ids come in key order, not id order: key 5 with id 9 and key 7 with id 2 give {9, 2}, which is
  // sorted before the bulk add.
  std::sort(loose.begin(), loose.end());
  out.add_many(loose);
  return out;
}

// Adds up whole leaves, so the result is an upper bound: a range covering one key of a leaf with
// 100 ids counts 100. A result above `limit` may be a partial sum.
uint64_t OrderedPoints::estimate_ids(uint64_t lo, uint64_t hi, uint64_t limit) const {
  if (leaves_.empty() || lo > hi) return 0;
  uint64_t n = 0;
  for (size_t li = locate(lo), last = locate(hi); li <= last; ++li) {
    n += leaves_[li]->ids;
    if (n > limit) break;
  }
  return n;
}

// Restores the rule that a set holds at least two ids, after one was removed.
void OrderedPoints::settle(size_t li, size_t s) {
  Leaf& leaf = *leaves_[li];
  HybridSet& set = sets_[leaf.refs[s]];
  uint32_t only = 0;
  const uint64_t left = set.count_and_only(only);
  if (left >= 2) return;
  // Freed while the slot still holds the set's index; the next lines overwrite that ref or close
  // the slot.
  free_set(leaf.refs[s]);
  leaf.set_multi(s, false);
  if (left == 1) {
    leaf.refs[s] = only;
  } else {
    erase_slot(li, s);
  }
}

void OrderedPoints::erase_slot(size_t li, size_t s) {
  leaves_[li]->close(s);
  // Must come before tidy_leaf(), since drop_leaf() recognises the last key by size_ being 0.
  --size_;
  tidy_leaf(li);
}

void OrderedPoints::tidy_leaf(size_t li) {
  Leaf& leaf = *leaves_[li];
  if (leaf.size == 0) return drop_leaf(li);
  // A leaf under 32 slots joins a neighbour if the two hold at most 96, which leaves 32 free
  // before the next split. Leaves of 20 and 70 merge; 31 and 66 do not.
  if (leaf.size >= kLeafSlots / 4) return;
  constexpr size_t kMerged = kLeafSlots * 3 / 4;
  size_t into = li, from = li + 1;
  if (from >= leaves_.size() || leaf.size + leaves_[from]->size > kMerged) {
    if (li == 0 || leaves_[li - 1]->size + leaf.size > kMerged) return;
    into = li - 1;
    from = li;
  }
  // The higher leaf is appended to the lower one, so keys stay in order without shifting and the
  // lower leaf's fence still holds.
  Leaf& dst = *leaves_[into];
  const Leaf& src = *leaves_[from];
  for (size_t s = 0; s < src.size; ++s) src.copy_slot(s, dst, dst.size + s);
  dst.size += src.size;
  dst.ids += src.ids;
  drop_leaf(from);
}

void OrderedPoints::drop_leaf(size_t li) {
  leaves_.erase(leaves_.begin() + static_cast<ptrdiff_t>(li));
  fences_.erase(fences_.begin() + static_cast<ptrdiff_t>(li));
  // When the first leaf goes, its successor must take over fence 0: {0, 100, 200} becomes {0,
  // 200}, so that a key of 50 still has a leaf.
  if (!fences_.empty()) fences_[0] = 0;
  if (size_ == 0) release_all();
}

// Called with size_ at 0. Swapping with empty vectors gives back their capacity, which clear()
// would keep.
void OrderedPoints::release_all() {
  // Every set is free when no key is left: nothing to move.
  std::vector<std::unique_ptr<Leaf>>().swap(leaves_);
  std::vector<uint64_t>().swap(fences_);
  std::vector<HybridSet>().swap(sets_);
  std::vector<uint32_t>().swap(free_sets_);
  ids_ = 0;
}

// Compacts each leaf in place and leaves sparse or empty ones until the end, so that leaves_ does
// not change while it is being walked.
void OrderedPoints::retain_in(const Bitmap& mask) {
  for (const auto& leaf_ptr : leaves_) {
    Leaf& leaf = *leaf_ptr;
    size_t w = 0;
    for (size_t r = 0; r < leaf.size; ++r) {
      uint32_t ref = leaf.refs[r];
      bool multi = leaf.is_multi(r);
      if (!multi) {
        if (!mask.contains(ref)) {
          --leaf.ids;
          --ids_;
          --size_;
          continue;
        }
      } else {
        HybridSet& set = sets_[ref];
        const uint64_t before = set.cardinality();
        set.retain_in(mask);
        const uint64_t after = set.state() == HybridSet::State::Empty ? 0 : set.cardinality();
        leaf.ids -= before - after;
        ids_ -= before - after;
        if (after == 0) {
          free_set(ref);
          --size_;
          continue;
        }
        if (after == 1) {
          const CenteredArray* small = set.small();
          // The last id is read out before free_set() empties the set.
          const uint32_t only = small != nullptr ? small->as_slice()[0] : set.large()->minimum();
          free_set(ref);
          ref = only;
          multi = false;
        }
      }
      // w never passes r, and slot r has already been read, so writing here loses nothing.
      leaf.keys[w] = leaf.keys[r];
      leaf.refs[w] = ref;
      leaf.set_multi(w, multi);
      ++w;
    }
    // Slots past the new end must not keep a flag from before the compaction.
    for (size_t s = w; s < leaf.size; ++s) leaf.set_multi(s, false);
    leaf.size = static_cast<uint32_t>(w);
  }
  // Emptied leaves go; the fences of the others stay lower bounds.
  size_t w = 0;
  for (size_t r = 0; r < leaves_.size(); ++r) {
    if (leaves_[r]->size == 0) continue;
    if (w != r) {
      leaves_[w] = std::move(leaves_[r]);
      fences_[w] = fences_[r];
    }
    ++w;
  }
  leaves_.resize(w);
  fences_.resize(w);
  if (!fences_.empty()) fences_[0] = 0;
  shrink_to_fit();
}

void OrderedPoints::shrink_to_fit() {
  if (size_ == 0) {
    if (!leaves_.empty() || !sets_.empty()) release_all();
    return;
  }
  // Repacks only when at most half the slots are used: with 10 leaves, 640 keys are packed into 5,
  // while 641 are left alone.
  if (leaves_.size() <= 1 || size_ * 2 > leaves_.size() * kLeafSlots) return;
  try {
    const size_t n = (size_ + kLeafSlots - 1) / kLeafSlots;
    std::vector<std::unique_ptr<Leaf>> packed;
    std::vector<uint64_t> fences;
    packed.reserve(n);
    fences.reserve(n);
    // All leaves are allocated before any slot is copied, and the old ones stay untouched until
    // the swap, so a failed allocation changes nothing. Sets stay where they are; just the refs to
    // them are copied.
    for (size_t i = 0; i < n; ++i) packed.push_back(std::make_unique<Leaf>());
    size_t out = 0;
    for (const auto& leaf : leaves_) {
      for (size_t s = 0; s < leaf->size; ++s) {
        if (packed[out]->size == kLeafSlots) ++out;
        Leaf& dst = *packed[out];
        leaf->copy_slot(s, dst, dst.size);
        dst.ids += ids_of_slot(*leaf, s);
        ++dst.size;
      }
    }
    for (size_t i = 0; i < n; ++i) fences.push_back(i == 0 ? 0 : packed[i]->keys[0]);
    leaves_.swap(packed);
    fences_.swap(fences);
  } catch (const std::bad_alloc&) {
    // The leaves as they are answer the same.
  }
}

// Returns the first violation found, or an empty string when the structure is sound.
std::string OrderedPoints::validate() const {
  if (fences_.size() != leaves_.size()) return "fences and leaves differ in number";
  if (!fences_.empty() && fences_[0] != 0) return "first fence not 0";
  size_t keys = 0, sets = 0;
  uint64_t ids = 0;
  for (size_t li = 0; li < leaves_.size(); ++li) {
    const Leaf& leaf = *leaves_[li];
    const std::string where = "leaf " + std::to_string(li) + ": ";
    if (leaf.size == 0 || leaf.size > kLeafSlots) return where + "size out of range";
    if (li > 0 && fences_[li] <= fences_[li - 1]) return where + "fences out of order";
    if (leaf.keys[0] < fences_[li]) return where + "key below its fence";
    if (li + 1 < leaves_.size() && leaf.keys[leaf.size - 1] >= fences_[li + 1]) return where + "key past the next fence";
    uint64_t leaf_ids = 0;
    for (size_t s = 0; s < kLeafSlots; ++s) {
      if (s >= leaf.size) {
        if (leaf.is_multi(s)) return where + "free slot flagged as a set";
        continue;
      }
      if (s > 0 && leaf.keys[s] <= leaf.keys[s - 1]) return where + "keys out of order";
      if (leaf.is_multi(s)) {
        ++sets;
        if (leaf.refs[s] >= sets_.size()) return where + "set reference out of range";
        const HybridSet& set = sets_[leaf.refs[s]];
        if (set.state() == HybridSet::State::Empty || set.cardinality() < 2) return where + "set of fewer than two ids";
      }
      leaf_ids += ids_of_slot(leaf, s);
    }
    if (leaf_ids != leaf.ids) return where + "id count wrong";
    keys += leaf.size;
    ids += leaf_ids;
  }
  if (keys != size_) return "size " + std::to_string(size_) + " but " + std::to_string(keys) + " keys";
  if (ids != ids_) return "id count " + std::to_string(ids_) + " but " + std::to_string(ids) + " ids";
  // Every entry of sets_ is either used by a slot or on the free list; a mismatch means one leaked
  // or is shared by two slots.
  if (sets + free_sets_.size() != sets_.size()) return "sets lost";
  return {};
}

}  // namespace qm
