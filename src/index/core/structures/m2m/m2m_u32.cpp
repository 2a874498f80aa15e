#include "index/core/structures/m2m/m2m_u32.h"

#include <algorithm>
#include <array>
#include <vector>

#include "util/oom.h"

namespace qm {

namespace {
constexpr unsigned kAllLevels = (1u << M2MU32::kLevels) - 1;
}  // namespace

const M2MU32::Halves& M2MU32::no_nibbles() {
  static const Halves empty;
  return empty;
}

bool M2MU32::add_pair(uint32_t owner, uint32_t child) { return record_pair(owner, child, true); }

bool M2MU32::add_pair_exact(uint32_t owner, uint32_t child) { return record_pair(owner, child, false); }

bool M2MU32::record_pair(uint32_t owner, uint32_t child, bool with_evidence) {
  if (!nibbles_) nibbles_ = std::make_unique<Halves>();
  if (!add_child(owner, child)) return false;  // on failure nothing has changed
  bool owner_added = false, new_child = false;
  oom::undo_on_failure(
      [&] {
        const auto [by_child, fresh_child] = oom::try_emplace_or_fail(owners_, child);
        new_child = fresh_child;
        owner_added = by_child->second.insert(owner);
        if (with_evidence) {
          set_evidence(owner, child);
          oom::check();  // once for the sixteen bitmaps
        }
      },
      [&] {
        auto by_child = owners_.find(child);
        if (owner_added && with_evidence) {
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

void M2MU32::add_evidence(std::span<const std::pair<uint32_t, uint32_t>> pairs) {
  if (pairs.empty()) return;
  // One insertion context per bitmap. A batch's owners mostly come in
  // ascending order and its children from a small set, so most insertions
  // land in the container the bitmap's previous one wrote.
  constexpr size_t kPerHalf = kLevels * NibbleIndexU32::kValues;
  std::array<Bitmap::BulkContext, 2 * kPerHalf> contexts{};
  for (const auto& [owner, child] : pairs) {
    for (unsigned k = 0; k < kLevels; ++k) {
      const uint32_t by_owner = nibble(owner, k), by_child = nibble(child, k);
      nibbles_->forward[k][by_owner].add_bulk_unreported(contexts[k * NibbleIndexU32::kValues + by_owner], child);
      nibbles_->backward[k][by_child].add_bulk_unreported(
          contexts[kPerHalf + k * NibbleIndexU32::kValues + by_child], owner);
    }
  }
  oom::check();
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
