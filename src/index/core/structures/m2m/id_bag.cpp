#include "index/core/structures/m2m/id_bag.h"

#include <algorithm>
#include <span>

#include "util/oom.h"

namespace qm {

bool IdBag::insert(uint32_t id) {
  if (big_) return big_->add_checked(id);
  if (std::find(small_.begin(), small_.end(), id) != small_.end()) return false;
  if (small_.size() < kPromoteAt) {
    small_.push_back(id);
    return true;
  }
  big_ = std::make_unique<Bitmap>(Bitmap::from_ids(std::span<const uint32_t>(small_.data(), small_.size())));
  small_.clear();
  small_.shrink_to_fit();
  big_->add(id);
  return true;
}

void IdBag::insert_new(std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  if (!big_ && small_.size() + ids.size() <= kPromoteAt) {
    small_.reserve(small_.size() + ids.size());  // on failure nothing has changed
    small_.insert(small_.end(), ids.begin(), ids.end());
    return;
  }
  if (!big_) {
    big_ = std::make_unique<Bitmap>(Bitmap::from_ids(std::span<const uint32_t>(small_.data(), small_.size())));
    small_.clear();
    small_.shrink_to_fit();
  }
  // The bitmap takes them all even when short of memory (the reserve), and
  // then reports: they were all new, so they all go again.
  oom::undo_on_failure([&] { big_->add_many(ids); },
                       [&] {
                         for (uint32_t id : ids) big_->remove(id);
                       });
}

bool IdBag::erase(uint32_t id) {
  if (big_) return big_->remove_checked(id);
  auto it = std::find(small_.begin(), small_.end(), id);
  if (it == small_.end()) return false;
  // Order is irrelevant: swap with the last and pop.
  *it = small_.back();
  small_.pop_back();
  return true;
}

bool IdBag::contains(uint32_t id) const {
  if (big_) return big_->contains(id);
  return std::find(small_.begin(), small_.end(), id) != small_.end();
}

void IdBag::add_to(Bitmap& out) const {
  if (big_) {
    out |= *big_;
  } else {
    out.add_many(std::span<const uint32_t>(small_.data(), small_.size()));
  }
}

}  // namespace qm
