/*
 * Keeps a set of ids in whichever alternative `repr_` holds, and each operation first branches on
 * that alternative. Adding and uniting push the set from Empty to an inline array to a bitmap.
 * Nothing here goes back: removing or masking ids leaves even an emptied bitmap a bitmap, so a
 * Large set may hold one id or none.
 */
#include "index/core/structures/hybrid_set/hybrid_set.h"

#include "util/panic.h"

namespace qm {

HybridSet HybridSet::with_id(uint32_t id) {
  HybridSet s;
  s.add(id);
  return s;
}

HybridSet HybridSet::from_bitmap(Bitmap bitmap) {
  HybridSet s;
  s.repr_.emplace<Bitmap>(std::move(bitmap));
  return s;
}

uint64_t HybridSet::count_and_only(uint32_t& only) const {
  const uint64_t count = state() == State::Empty ? 0 : cardinality();
  // `only` is written just when the count is 1. A Large set can shrink to one id, and its minimum
  // is then that id.
  if (count == 1) only = small() != nullptr ? small()->as_slice()[0] : large()->minimum();
  return count;
}

void HybridSet::add(uint32_t id) {
  if (auto* array = std::get_if<CenteredArray>(&repr_)) {
    // With a capacity of 4, lengths 0 to 2 insert inline; at length 3 the test is 4 < 4, so the
    // set converts.
    if (array->len() + 1 < CenteredArray::kCapacity) {
      array->insert(id);
      return;
    }
    // `array` points into `repr_`, and emplace destroys it, so the bitmap is finished first. An
    // exception while building it leaves the set as it was.
    Bitmap bitmap = Bitmap::from_ids(array->as_slice());
    bitmap.add(id);
    repr_.emplace<Bitmap>(std::move(bitmap));
  } else if (auto* bitmap = std::get_if<Bitmap>(&repr_)) {
    bitmap->add(id);
  } else {
    repr_.emplace<CenteredArray>().insert(id);
  }
}

bool HybridSet::add_checked(uint32_t id) {
  if (auto* bitmap = std::get_if<Bitmap>(&repr_)) return bitmap->add_checked(id);
  // Looking first matters: add(2) on {1, 2, 3} would convert the set, while this returns false and
  // leaves it Small.
  if (contains(id)) return false;
  add(id);
  return true;
}

void HybridSet::add_many(std::span<const uint32_t> ids) {
  size_t k = 0;
  // Five distinct ids given to an Empty set: three go inline, the fourth converts it, and the
  // fifth goes through the bitmap's add_many.
  for (; k < ids.size() && large() == nullptr; ++k) add(ids[k]);
  if (k < ids.size()) std::get<Bitmap>(repr_).add_many(ids.subspan(k));
}

void HybridSet::remove(uint32_t id) {
  if (auto* array = std::get_if<CenteredArray>(&repr_)) {
    array->remove(id);
  } else if (auto* bitmap = std::get_if<Bitmap>(&repr_)) {
    bitmap->remove(id);
  } else {
    panic("called remove on Empty");
  }
}

bool HybridSet::is_empty() const {
  if (const auto* array = small()) return array->is_empty();
  if (const auto* bitmap = large()) return bitmap->is_empty();
  panic("called is_empty on Empty");
}

void HybridSet::union_with(HybridSet other) {
  switch (other.state()) {
    case State::Empty:
      return;
    case State::Small: {
      const CenteredArray& b = *other.small();
      if (auto* a = std::get_if<CenteredArray>(&repr_)) {
        // The sum counts shared ids twice: {1, 2, 3} with {2, 3} gives 5 and becomes a bitmap of
        // three ids. A sum of exactly 4 stays inline, one more id than add() leaves there.
        if (a->len() + b.len() <= CenteredArray::kCapacity) {
          a->union_with(b);
        } else {
          Bitmap bitmap = Bitmap::from_ids(a->as_slice());
          bitmap.add_many(b.as_slice());
          repr_.emplace<Bitmap>(std::move(bitmap));
        }
      } else if (auto* a_bitmap = std::get_if<Bitmap>(&repr_)) {
        a_bitmap->add_many(b.as_slice());
      } else {
        repr_ = b;
      }
      return;
    }
    case State::Large: {
      Bitmap& b = std::get<Bitmap>(other.repr_);
      if (auto* a = std::get_if<CenteredArray>(&repr_)) {
        // This set's few ids go into the other's bitmap, which is then moved in; they must be read
        // before emplace destroys the array.
        b.add_many(a->as_slice());
        repr_.emplace<Bitmap>(std::move(b));
      } else if (auto* a_bitmap = std::get_if<Bitmap>(&repr_)) {
        a_bitmap->or_inplace(b);
      } else {
        repr_.emplace<Bitmap>(std::move(b));
      }
      return;
    }
  }
}

void HybridSet::retain_in(const Bitmap& mask) {
  if (auto* array = std::get_if<CenteredArray>(&repr_)) {
    // Survivors are gathered in a second array because the loop is still reading the first one's
    // slice.
    CenteredArray kept;
    for (uint32_t id : array->as_slice())
      if (mask.contains(id)) kept.insert(id);
    *array = kept;
  } else if (auto* bitmap = std::get_if<Bitmap>(&repr_)) {
    bitmap->and_inplace(mask);
  }
}

Bitmap HybridSet::to_bitmap() const {
  if (const auto* array = small()) return Bitmap::from_ids(array->as_slice());
  if (const auto* bitmap = large()) return *bitmap;
  return Bitmap();
}

bool HybridSet::contains(uint32_t id) const {
  if (const auto* array = small()) return array->contains(id);
  if (const auto* bitmap = large()) return bitmap->contains(id);
  return false;
}

uint64_t HybridSet::cardinality() const {
  if (const auto* array = small()) return array->len();
  if (const auto* bitmap = large()) return bitmap->cardinality();
  return 0;
}

std::string HybridSet::validate() const {
  if (const auto* array = small()) {
    std::string reason = array->validate();
    // The prefix is added only to a violation, since an empty result means valid.
    return reason.empty() ? reason : "Small: " + reason;
  }
  if (const auto* bitmap = large()) {
    std::string reason = bitmap->validate();
    return reason.empty() ? reason : "Large: " + reason;
  }
  return {};
}

}  // namespace qm
