#include "index/core/structures/m2m/id_bag.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <span>

#include "util/oom.h"

namespace qm {

void IdBag::promote() {
  big_ = std::make_unique<Bitmap>(Bitmap::from_ids(std::span<const uint32_t>(small_.data(), small_.size())));
  small_.clear();
  small_.shrink_to_fit();
}

bool IdBag::insert(uint32_t id) {
  if (big_) return big_->add_checked(id);
  if (!sorted()) {
    if (std::find(small_.begin(), small_.end(), id) != small_.end()) return false;
    if (small_.size() < kSortedFrom) {
      small_.push_back(id);
      return true;
    }
    // The id that makes the vector sorted: room first, so that a failure
    // leaves it as it was (in another order, which it does not keep).
    small_.reserve(small_.size() + 1);
    std::sort(small_.begin(), small_.end());
    small_.insert(std::lower_bound(small_.begin(), small_.end(), id), id);
    return true;
  }
  const auto at = std::lower_bound(small_.begin(), small_.end(), id);
  if (at != small_.end() && *at == id) return false;
  if (small_.size() < kPromoteAt) {
    small_.insert(at, id);
    return true;
  }
  promote();
  big_->add(id);
  return true;
}

void IdBag::insert_new(std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  if (!big_ && small_.size() + ids.size() <= kPromoteAt) {
    const size_t before = small_.size();
    small_.reserve(before + ids.size());  // on failure nothing has changed
    small_.insert(small_.end(), ids.begin(), ids.end());
    if (!sorted()) return;
    if (before <= kSortedFrom) {
      std::sort(small_.begin(), small_.end());
      return;
    }
    // A load's ids ascend and follow those recorded: they append in order.
    const auto added = small_.begin() + static_cast<std::ptrdiff_t>(before);
    if (!std::is_sorted(added, small_.end())) std::sort(added, small_.end());
    if (*(added - 1) > *added) std::inplace_merge(small_.begin(), added, small_.end());
    return;
  }
  if (!big_) promote();
  // The bitmap takes them all even when short of memory (the reserve), and
  // then reports: they were all new, so they all go again.
  oom::undo_on_failure([&] { big_->add_many(ids); },
                       [&] {
                         for (uint32_t id : ids) big_->remove(id);
                       });
}

bool IdBag::erase(uint32_t id) {
  if (big_) return big_->remove_checked(id);
  if (sorted()) {
    const auto at = std::lower_bound(small_.begin(), small_.end(), id);
    if (at == small_.end() || *at != id) return false;
    small_.erase(at);
    return true;
  }
  auto it = std::find(small_.begin(), small_.end(), id);
  if (it == small_.end()) return false;
  // Order is irrelevant here: swap with the last and pop.
  *it = small_.back();
  small_.pop_back();
  return true;
}

bool IdBag::contains(uint32_t id) const {
  if (big_) return big_->contains(id);
  if (sorted()) return std::binary_search(small_.begin(), small_.end(), id);
  return std::find(small_.begin(), small_.end(), id) != small_.end();
}

void IdBag::add_to(Bitmap& out) const {
  if (big_) {
    out |= *big_;
  } else {
    out.add_many(std::span<const uint32_t>(small_.data(), small_.size()));
  }
}

void IdBag::shrink_to_fit() noexcept {
  if (big_ || small_.capacity() == small_.size()) return;
  try {
    small_.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // Only memory would have been saved.
  }
}

}  // namespace qm
