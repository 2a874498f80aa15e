#include "index/core/structures/m2m/m2m_u32.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "util/oom.h"

namespace qm {

namespace {
constexpr unsigned kAllLevels = (1u << M2MU32::kLevels) - 1;
// From this many new pairs on, add_pairs writes the backward half a block of
// owners at a time (add_backward_in_blocks).
constexpr size_t kBackwardInBlocks = 4096;
// Sorts (child, owner) pairs by child, keeping each child's owners in their
// order: a radix sort, a byte of the child a pass, skipping the bytes all
// children share (a batch's children are mostly few and close together).
void sort_by_child(std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  if (pairs.size() < 2) return;
  uint32_t all_or = 0, all_and = UINT32_MAX;
  for (const auto& pair : pairs) {
    all_or |= pair.first;
    all_and &= pair.first;
  }
  std::vector<std::pair<uint32_t, uint32_t>> spare(pairs.size());
  for (unsigned shift = 0; shift < 32; shift += 8) {
    if ((((all_or ^ all_and) >> shift) & 0xFFu) == 0) continue;  // one value of this byte
    std::array<size_t, 257> start{};
    for (const auto& pair : pairs) ++start[((pair.first >> shift) & 0xFFu) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (const auto& pair : pairs) spare[start[(pair.first >> shift) & 0xFFu]++] = pair;
    pairs.swap(spare);
  }
}

}  // namespace

const M2MU32::Halves& M2MU32::no_nibbles() {
  static const Halves empty;
  return empty;
}

bool M2MU32::add_pair(uint32_t owner, uint32_t child) {
  if (!nibbles_) nibbles_ = std::make_unique<Halves>();
  if (!add_child(owner, child)) return false;  // on failure nothing has changed
  bool owner_added = false, new_child = false;
  oom::undo_on_failure(
      [&] {
        const auto [by_child, fresh_child] = oom::try_emplace_or_fail(owners_, child);
        new_child = fresh_child;
        owner_added = by_child->second.insert(owner);
        set_evidence(owner, child);
        oom::check();  // once for the sixteen bitmaps
      },
      [&] {
        auto by_child = owners_.find(child);
        if (owner_added) {
          // The pair is in both records still: its evidence goes as
          // remove_pair clears it.
          clear_evidence(owner, child, by_child->second);
          by_child->second.erase(owner);
        }
        if (new_child && by_child != owners_.end() && by_child->second.empty()) owners_.erase(by_child);
        remove_child(owner, child);
      });
  ++pair_count_;
  return true;
}

void M2MU32::add_pairs(std::span<const std::pair<uint32_t, uint32_t>> pairs, std::span<char> made) {
  if (pairs.empty()) return;
  if (!nibbles_) nibbles_ = std::make_unique<Halves>();
  // The new pairs twice: in the batch's order (a load's owners ascend, so
  // each backward bitmap is appended to), and as (child, owner) sorted, so
  // that each child's record is found once and its forward evidence written
  // once for all its new owners.
  std::vector<std::pair<uint32_t, uint32_t>> fresh, by_child;
  fresh.reserve(pairs.size());
  by_child.reserve(pairs.size());
  size_t recorded = 0;  // pairs whose owner side is written
  size_t sided = 0;     // entries of by_child whose child side is written
  std::optional<uint32_t> entered;  // a child whose record this call is filling
  oom::undo_on_failure(
      [&] {
        for (; recorded < pairs.size(); ++recorded) {
          const auto [owner, child] = pairs[recorded];
          made[recorded] = add_child(owner, child);  // on failure nothing has changed
          if (!made[recorded]) continue;
          fresh.emplace_back(owner, child);
          by_child.emplace_back(child, owner);
        }
        sort_by_child(by_child);
        // The forward half's new ids, ascending, per bitmap: each bitmap
        // merges them in one pass at the end, where inserting one at a time
        // would shift its array containers for every id.
        constexpr size_t kPerHalf = kLevels * NibbleIndexU32::kValues;
        std::array<std::vector<uint32_t>, kPerHalf> forward;
        std::vector<uint32_t> new_owners;  // one child's, in the batch's order
        for (size_t from = 0; from < by_child.size();) {
          const uint32_t child = by_child[from].first;
          size_t to = from + 1;
          while (to < by_child.size() && by_child[to].first == child) ++to;
          new_owners.clear();
          for (size_t p = from; p < to; ++p) new_owners.push_back(by_child[p].second);
          const auto [owners, new_child] = oom::try_emplace_or_fail(owners_, child);
          if (new_child) entered = child;
          // New pairs all: none of these owners is in the child's record yet.
          owners->second.insert_new(new_owners);  // on failure unchanged
          sided = to;
          entered.reset();
          for (unsigned k = 0; k < kLevels; ++k) {
            // forward[k][n] holds `child` once, whichever of its owners have nibble n.
            unsigned nibbles = 0;
            for (size_t p = from; p < to; ++p) nibbles |= 1u << nibble(by_child[p].second, k);
            for (uint32_t n = 0; n < NibbleIndexU32::kValues; ++n) {
              if ((nibbles & (1u << n)) != 0) forward[k * NibbleIndexU32::kValues + n].push_back(child);
            }
          }
          from = to;
        }
        for (size_t b = 0; b < kPerHalf; ++b) {
          if (!forward[b].empty())
            nibbles_->forward[b / NibbleIndexU32::kValues][b % NibbleIndexU32::kValues] |= Bitmap::from_ids(forward[b]);
        }
        if (fresh.size() < kBackwardInBlocks) {
          // One insertion context per bitmap: a batch's owners mostly ascend.
          std::array<Bitmap::BulkContext, kPerHalf> contexts{};
          for (const auto& [owner, child] : fresh) {
            for (unsigned k = 0; k < kLevels; ++k) {
              const uint32_t n = nibble(child, k);
              nibbles_->backward[k][n].add_bulk_unreported(contexts[k * NibbleIndexU32::kValues + n], owner);
            }
          }
          oom::check();  // once for every bitmap
        } else {
          add_backward_in_blocks(fresh);
        }
      },
      [&] {
        // New pairs without their child side lose their owner side first:
        // what stays then mirrors, and remove_pair takes each whole pair out
        // with exactly the evidence no remaining pair vouches for (whether
        // or not its own was set).
        if (entered) {
          if (const auto it = owners_.find(*entered); it != owners_.end() && it->second.empty()) owners_.erase(it);
        }
        for (size_t k = sided; k < by_child.size(); ++k) remove_child(by_child[k].second, by_child[k].first);
        for (size_t k = 0; k < sided; ++k) {
          remove_pair(by_child[k].second, by_child[k].first);
          ++pair_count_;  // never counted in
        }
        std::fill(made.begin(), made.end(), 0);
      });
  pair_count_ += fresh.size();
}

void M2MU32::add_backward_in_blocks(std::span<const std::pair<uint32_t, uint32_t>> pairs) {
  // The owners of one 65,536-id block are set in a bit array per backward
  // bitmap, and each array goes into its bitmap whole when the owners move
  // on to another block: a load's owners ascend, so each block goes in once.
  // The owners of one 64-id word gather in a word per bitmap first, which
  // stays in cache, and go into the arrays when the owners leave the word.
  constexpr size_t kPerHalf = kLevels * NibbleIndexU32::kValues;
  std::vector<uint64_t> words(kPerHalf * Bitmap::kBlockWords, 0);
  std::array<bool, kPerHalf> touched{};
  std::array<uint64_t, kPerHalf> gathered{};
  uint32_t block = pairs.front().first >> 16;
  uint32_t word = pairs.front().first >> 6;
  const auto put_word = [&] {
    const size_t w = word % Bitmap::kBlockWords;
    for (size_t b = 0; b < kPerHalf; ++b) {
      if (gathered[b] == 0) continue;
      words[b * Bitmap::kBlockWords + w] |= gathered[b];
      gathered[b] = 0;
      touched[b] = true;
    }
  };
  const auto put_block = [&] {
    for (size_t b = 0; b < kPerHalf; ++b) {
      if (!touched[b]) continue;
      uint64_t* const bits = words.data() + b * Bitmap::kBlockWords;
      nibbles_->backward[b / NibbleIndexU32::kValues][b % NibbleIndexU32::kValues].or_words(
          static_cast<uint16_t>(block), bits);
      std::fill_n(bits, Bitmap::kBlockWords, 0);
      touched[b] = false;
    }
  };
  for (const auto& [owner, child] : pairs) {
    if (owner >> 6 != word) {
      put_word();
      if (owner >> 16 != block) {
        put_block();
        block = owner >> 16;
      }
      word = owner >> 6;
    }
    const uint64_t bit = uint64_t{1} << (owner % 64);
    for (unsigned k = 0; k < kLevels; ++k) gathered[k * NibbleIndexU32::kValues + nibble(child, k)] |= bit;
  }
  put_word();
  put_block();
}

bool M2MU32::add_child(uint32_t owner, uint32_t child) {
  const uint32_t only = one_child_.find(owner);
  if (only == IdTable::kNone) {
    if (const auto bag = many_children_.find(owner); bag != many_children_.end()) {
      return bag->second.insert(child);  // on failure nothing has changed
    }
    if (child != IdTable::kNone) {
      one_child_.set(owner, child);
    } else {
      oom::try_emplace_or_fail(many_children_, owner).first->second.insert(child);  // two ids fit inline
    }
    return true;
  }
  if (only == child) return false;
  // A second child: both move into a bag (two ids fit inline).
  IdBag& bag = oom::try_emplace_or_fail(many_children_, owner).first->second;
  bag.insert(only);
  bag.insert(child);
  one_child_.erase(owner);
  return true;
}

void M2MU32::remove_child(uint32_t owner, uint32_t child) {
  if (one_child_.find(owner) == child && child != IdTable::kNone) {
    one_child_.erase(owner);
    return;
  }
  const auto bag = many_children_.find(owner);
  if (bag == many_children_.end()) return;
  bag->second.erase(child);
  if (bag->second.empty()) many_children_.erase(bag);
}

std::vector<uint32_t> M2MU32::owners() const {
  std::vector<uint32_t> out;
  out.reserve(one_child_.size() + many_children_.size());
  one_child_.for_each([&](uint32_t owner, uint32_t) { out.push_back(owner); });
  for (const auto& [owner, bag] : many_children_) out.push_back(owner);
  return out;
}

void M2MU32::set_evidence(uint32_t owner, uint32_t child) {
  for (unsigned k = 0; k < kLevels; ++k) {
    nibbles_->forward[k][nibble(owner, k)].add_unreported(child);
    nibbles_->backward[k][nibble(child, k)].add_unreported(owner);
  }
}

void M2MU32::clear_evidence(uint32_t owner, uint32_t child, const IdBag& owners) {
  // forward[k][nib_k(owner)] holds `child` for every other owner of child
  // with the same nibble k; backward likewise for the other children of
  // owner. Only levels that nobody else vouches for are cleared.
  const unsigned keep_forward = shared_nibble_levels(&owners, owner, owner);
  const unsigned keep_backward = shared_child_levels(owner, child, child);
  for (unsigned k = 0; k < kLevels; ++k) {
    if ((keep_forward & (1u << k)) == 0) nibbles_->forward[k][nibble(owner, k)].remove_unreported(child);
    if ((keep_backward & (1u << k)) == 0) nibbles_->backward[k][nibble(child, k)].remove_unreported(owner);
  }
}

unsigned M2MU32::shared_nibble_levels(const IdBag* bag, uint32_t id, uint32_t except) {
  unsigned shared = 0;
  if (bag == nullptr) return shared;
  bag->any_of([&](uint32_t other) {
    if (other == except) return false;
    const uint32_t diff = other ^ id;
    for (unsigned k = 0; k < kLevels; ++k) {
      if (nibble(diff, k) == 0) shared |= 1u << k;
    }
    return shared == kAllLevels;
  });
  return shared;
}

unsigned M2MU32::shared_child_levels(uint32_t owner, uint32_t id, uint32_t except) const {
  if (one_child_.contains(owner)) return 0;  // the one child is `except`
  const auto it = many_children_.find(owner);
  return shared_nibble_levels(it == many_children_.end() ? nullptr : &it->second, id, except);
}

bool M2MU32::remove_pair(uint32_t owner, uint32_t child) {
  if (!has_pair(owner, child)) return false;
  auto by_child = owners_.find(child);
  IdBag& owners = by_child->second;
  bool child_erased = false, owner_erased = false;
  oom::undo_on_failure(
      [&] {
        clear_evidence(owner, child, owners);
        oom::check();  // once for the sixteen bitmaps
        remove_child(owner, child);
        child_erased = true;
        owner_erased = owners.erase(owner);
      },
      [&] {
        // Bags keep their storage when they shrink: putting an id back
        // allocates nothing (a bitmap bag is covered by the undo). The pair
        // needs all sixteen bits, whichever were cleared.
        if (owner_erased) owners.insert(owner);
        if (child_erased) add_child(owner, child);
        set_evidence(owner, child);
      });
  --pair_count_;
  if (owners.empty()) owners_.erase(by_child);
  return true;
}

void M2MU32::retain_owners(const Bitmap& kept) {
  std::vector<uint32_t> leaving;
  size_t leaving_pairs = 0;
  for (uint32_t owner : owners()) {
    if (kept.contains(owner)) continue;
    leaving.push_back(owner);
    any_child(owner, [&](uint32_t) {
      ++leaving_pairs;
      return false;
    });
  }
  if (leaving.empty()) return;
  if (leaving_pairs <= pair_count_ - leaving_pairs) {
    // Few pairs go: clear just their evidence.
    for (uint32_t owner : leaving)
      for (uint32_t child : children_of(owner)) remove_pair(owner, child);
    return;
  }
  // Most pairs go: clearing each pair's evidence walks the other owners of
  // its child, so drop them from the exact record and rebuild the halves.
  for (uint32_t owner : leaving) {
    any_child(owner, [&](uint32_t child) {
      auto by_child = owners_.find(child);
      by_child->second.erase(owner);
      if (by_child->second.empty()) owners_.erase(by_child);
      --pair_count_;
      return false;
    });
    one_child_.erase(owner);
    many_children_.erase(owner);
  }
  nibbles_->forward = Half{};
  nibbles_->backward = Half{};
  for_each_pair([&](uint32_t owner, uint32_t child) {
    for (unsigned k = 0; k < kLevels; ++k) {
      nibbles_->forward[k][nibble(owner, k)].add(child);
      nibbles_->backward[k][nibble(child, k)].add(owner);
    }
  });
}

void M2MU32::shrink_to_fit() noexcept {
  one_child_.compact();
  for (Side* side : {&owners_, &many_children_})
    for (auto& [id, bag] : *side) bag.shrink_to_fit();
  if (!nibbles_) return;
  for (Half* half : {&nibbles_->forward, &nibbles_->backward})
    for (NibbleIndexU32& level : *half)
      for (uint32_t value = 0; value < NibbleIndexU32::kValues; ++value) level[value].shrink_to_fit();
}

bool M2MU32::has_pair(uint32_t owner, uint32_t child) const {
  if (const uint32_t only = one_child_.find(owner); only != IdTable::kNone) return only == child;
  const auto it = many_children_.find(owner);
  return it != many_children_.end() && it->second.contains(child);
}

size_t M2MU32::owner_count(uint32_t child) const {
  auto it = owners_.find(child);
  return it == owners_.end() ? 0 : it->second.size();
}

Bitmap M2MU32::owners_of(uint32_t child) const {
  Bitmap out;
  if (auto it = owners_.find(child); it != owners_.end()) it->second.add_to(out);
  return out;
}

Bitmap M2MU32::children_of(uint32_t owner) const {
  Bitmap out;
  any_child(owner, [&](uint32_t child) {
    out.add(child);
    return false;
  });
  return out;
}

Bitmap M2MU32::partners_of_ids(const Side& side, const Bitmap& ids) {
  Bitmap out;
  // Walk whichever is smaller: the ids asked for, or the recorded entries.
  if (ids.cardinality() <= side.size()) {
    for (uint32_t id : ids) {
      if (auto it = side.find(id); it != side.end()) it->second.add_to(out);
    }
  } else {
    for (const auto& [id, bag] : side) {
      if (ids.contains(id)) bag.add_to(out);
    }
  }
  return out;
}

Bitmap M2MU32::owners_of_ids(const Bitmap& children) const { return partners_of_ids(owners_, children); }
Bitmap M2MU32::children_of_ids(const Bitmap& owners) const {
  Bitmap out;
  std::vector<uint32_t> found;
  const auto take = [&](uint32_t child) {
    found.push_back(child);
    return false;
  };
  if (owners.cardinality() <= one_child_.size() + many_children_.size()) {
    for (uint32_t owner : owners) any_child(owner, take);
  } else {
    one_child_.for_each([&](uint32_t owner, uint32_t child) {
      if (owners.contains(owner)) found.push_back(child);
    });
    for (const auto& [owner, bag] : many_children_) {
      if (owners.contains(owner)) bag.add_to(out);
    }
  }
  std::sort(found.begin(), found.end());
  out.add_many(found);
  return out;
}

Bitmap M2MU32::nibble_all_owners() const {
  // Every owner with a child sits in one bitmap of each level; level 0 suffices.
  Bitmap out;
  backward(0).union_into(out);
  return out;
}

Bitmap M2MU32::nibble_all_children() const {
  Bitmap out;
  forward(0).union_into(out);
  return out;
}

Bitmap M2MU32::nibble_owners_of(uint32_t child, const Bitmap& start) const {
  Bitmap out = start;
  for (unsigned k = 0; k < kLevels && !out.is_empty(); ++k) out &= backward(k)[nibble(child, k)];
  return out;
}

Bitmap M2MU32::nibble_children_of(uint32_t owner, const Bitmap& start) const {
  Bitmap out = start;
  for (unsigned k = 0; k < kLevels && !out.is_empty(); ++k) out &= forward(k)[nibble(owner, k)];
  return out;
}

std::string M2MU32::validate() const {
  size_t pairs = 0;
  Half forward;
  Half backward;
  if (std::string problem = one_child_.validate(); !problem.empty()) return "one-child table: " + problem;
  for (const auto& [owner, bag] : many_children_) {
    if (bag.empty()) return "owner " + std::to_string(owner) + " has an empty child entry";
    if (one_child_.contains(owner)) return "owner " + std::to_string(owner) + " has a child and a bag";
  }
  for (uint32_t owner : owners()) {
    Bitmap kids = children_of(owner);
    pairs += kids.cardinality();
    for (uint32_t child : kids) {
      auto it = owners_.find(child);
      if (it == owners_.end() || !it->second.contains(owner)) {
        return "pair (" + std::to_string(owner) + ", " + std::to_string(child) + ") missing on the child side";
      }
      for (unsigned k = 0; k < kLevels; ++k) {
        forward[k][nibble(owner, k)].add(child);
        backward[k][nibble(child, k)].add(owner);
      }
    }
  }
  size_t mirrored = 0;
  for (const auto& [child, bag] : owners_) {
    if (bag.empty()) return "child " + std::to_string(child) + " has an empty owner entry";
    mirrored += bag.size();
  }
  if (pairs != mirrored) return "owner side holds " + std::to_string(pairs) + " pairs, child side " + std::to_string(mirrored);
  if (pairs != pair_count_) return "pair count " + std::to_string(pair_count_) + " but " + std::to_string(pairs) + " recorded";
  for (unsigned k = 0; k < kLevels; ++k) {
    for (unsigned v = 0; v < NibbleIndexU32::kValues; ++v) {
      if (!(forward[k][v] == this->forward(k)[v])) {
        return "forward level " + std::to_string(k) + " nibble " + std::to_string(v) + " is " +
               this->forward(k)[v].to_string() + ", pairs give " + forward[k][v].to_string();
      }
      if (!(backward[k][v] == this->backward(k)[v])) {
        return "backward level " + std::to_string(k) + " nibble " + std::to_string(v) + " is " +
               this->backward(k)[v].to_string() + ", pairs give " + backward[k][v].to_string();
      }
    }
  }
  return {};
}

}  // namespace qm
