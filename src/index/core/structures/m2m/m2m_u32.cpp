#include "index/core/structures/m2m/m2m_u32.h"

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

bool M2MU32::add_pair(uint32_t owner, uint32_t child) {
  if (!nibbles_) nibbles_ = std::make_unique<Halves>();
  // Named, not a structured binding: the undo below captures them.
  const auto owner_entry = oom::try_emplace_or_fail(children_, owner);
  const auto by_owner = owner_entry.first;
  const bool new_owner = owner_entry.second;
  IdBag& children = by_owner->second;
  bool child_added = false, owner_added = false, new_child = false, recorded = false;
  return oom::undo_on_failure(
      [&] {
        if (!children.insert(child)) return false;
        child_added = true;
        const auto [by_child, fresh_child] = oom::try_emplace_or_fail(owners_, child);
        new_child = fresh_child;
        owner_added = by_child->second.insert(owner);
        recorded = true;
        set_evidence(owner, child);
        oom::check();  // once for the sixteen bitmaps
        ++pair_count_;
        return true;
      },
      [&] {
        auto by_child = owners_.find(child);
        // The pair is in both bags still: its evidence goes as remove_pair clears it.
        if (recorded) clear_evidence(owner, child, by_child->second, children);
        if (by_child != owners_.end()) {
          if (owner_added) by_child->second.erase(owner);
          if (new_child && by_child->second.empty()) owners_.erase(by_child);
        }
        if (child_added) children.erase(child);
        if (new_owner && children.empty()) children_.erase(by_owner);
      });
}

void M2MU32::set_evidence(uint32_t owner, uint32_t child) {
  for (unsigned k = 0; k < kLevels; ++k) {
    nibbles_->forward[k][nibble(owner, k)].add_unreported(child);
    nibbles_->backward[k][nibble(child, k)].add_unreported(owner);
  }
}

void M2MU32::clear_evidence(uint32_t owner, uint32_t child, const IdBag& owners, const IdBag& children) {
  // forward[k][nib_k(owner)] holds `child` for every other owner of child
  // with the same nibble k; backward likewise for the other children of
  // owner. Only levels that nobody else vouches for are cleared.
  const unsigned keep_forward = shared_nibble_levels(&owners, owner, owner);
  const unsigned keep_backward = shared_nibble_levels(&children, child, child);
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

bool M2MU32::remove_pair(uint32_t owner, uint32_t child) {
  auto by_owner = children_.find(owner);
  if (by_owner == children_.end() || !by_owner->second.contains(child)) return false;
  auto by_child = owners_.find(child);
  IdBag& children = by_owner->second;
  IdBag& owners = by_child->second;
  bool child_erased = false, owner_erased = false;
  oom::undo_on_failure(
      [&] {
        clear_evidence(owner, child, owners, children);
        oom::check();  // once for the sixteen bitmaps
        child_erased = children.erase(child);
        owner_erased = owners.erase(owner);
      },
      [&] {
        // Bags keep their storage when they shrink: putting an id back
        // allocates nothing (a bitmap bag is covered by the undo). The pair
        // needs all sixteen bits, whichever were cleared.
        if (owner_erased) owners.insert(owner);
        if (child_erased) children.insert(child);
        set_evidence(owner, child);
      });
  --pair_count_;
  if (owners.empty()) owners_.erase(by_child);
  if (children.empty()) children_.erase(by_owner);
  return true;
}

void M2MU32::retain_owners(const Bitmap& kept) {
  std::vector<uint32_t> leaving;
  size_t leaving_pairs = 0;
  for (const auto& [owner, bag] : children_) {
    if (kept.contains(owner)) continue;
    leaving.push_back(owner);
    leaving_pairs += bag.size();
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
    auto by_owner = children_.find(owner);
    by_owner->second.any_of([&](uint32_t child) {
      auto by_child = owners_.find(child);
      by_child->second.erase(owner);
      if (by_child->second.empty()) owners_.erase(by_child);
      return false;
    });
    pair_count_ -= by_owner->second.size();
    children_.erase(by_owner);
  }
  nibbles_->forward = Half{};
  nibbles_->backward = Half{};
  for (const auto& [owner, bag] : children_) {
    bag.any_of([&, owner = owner](uint32_t child) {
      for (unsigned k = 0; k < kLevels; ++k) {
        nibbles_->forward[k][nibble(owner, k)].add(child);
        nibbles_->backward[k][nibble(child, k)].add(owner);
      }
      return false;
    });
  }
}

void M2MU32::shrink_to_fit() noexcept {
  if (!nibbles_) return;
  for (Half* half : {&nibbles_->forward, &nibbles_->backward})
    for (NibbleIndexU32& level : *half)
      for (uint32_t value = 0; value < NibbleIndexU32::kValues; ++value) level[value].shrink_to_fit();
}

bool M2MU32::has_pair(uint32_t owner, uint32_t child) const {
  auto it = children_.find(owner);
  return it != children_.end() && it->second.contains(child);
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
  if (auto it = children_.find(owner); it != children_.end()) it->second.add_to(out);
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
Bitmap M2MU32::children_of_ids(const Bitmap& owners) const { return partners_of_ids(children_, owners); }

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
  for (const auto& [owner, bag] : children_) {
    if (bag.empty()) return "owner " + std::to_string(owner) + " has an empty child entry";
    pairs += bag.size();
    Bitmap kids;
    bag.add_to(kids);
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
