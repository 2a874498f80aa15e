#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"

namespace qm {

const Bitmap& NumericalBitmap::empty_bitmap() {
  static const Bitmap empty;
  return empty;
}

NumericalBitmap::Slices& NumericalBitmap::slices() {
  if (!slices_) slices_ = std::make_unique<Slices>();
  return *slices_;
}

void NumericalBitmap::insert(NumKey key, uint32_t id) {
  Slices& s = slices();
  for (size_t i = 0; i < kBits; ++i) s[i][key.bit(i)].insert(id);
}

void NumericalBitmap::remove(NumKey key, uint32_t id) {
  if (!slices_) return;
  for (size_t i = 0; i < kBits; ++i) (*slices_)[i][key.bit(i)].remove(id);
}

void NumericalBitmap::push(NumKey key, uint32_t id) {
  Slices& s = slices();
  for (size_t i = 0; i < kBits; ++i) s[i][key.bit(i)].push(id);
}

void NumericalBitmap::flush_all() {
  if (!slices_) return;
  for (Slice& s : *slices_) {
    s.zero.flush();
    s.one.flush();
  }
}

void NumericalBitmap::union_with(const NumericalBitmap& other) {
  if (!other.slices_) return;
  Slices& s = slices();
  for (size_t i = 0; i < kBits; ++i) {
    s[i].zero.union_with((*other.slices_)[i].zero);
    s[i].one.union_with((*other.slices_)[i].one);
  }
}

void NumericalBitmap::retain_in(const Bitmap& mask) {
  if (!slices_) return;
  for (Slice& s : *slices_) {
    s.zero.retain_in(mask);
    s.one.retain_in(mask);
  }
}

Bitmap NumericalBitmap::get_eq(NumKey key) const {
  if (!slices_) return Bitmap();
  const Slices& s = *slices_;
  // The first intersection builds the result directly instead of copying a slice.
  Bitmap result = Bitmap::and_(s[kBits - 1][key.bit(kBits - 1)].bitmap(), s[kBits - 2][key.bit(kBits - 2)].bitmap());
  for (size_t i = kBits - 2; i-- > 0;) result.and_inplace(s[i][key.bit(i)].bitmap());
  return result;
}

Bitmap NumericalBitmap::get_eq_ascending(NumKey key) const {
  if (!slices_) return Bitmap();
  const Slices& s = *slices_;
  Bitmap result = s[0][key.bit(0)].bitmap();
  for (size_t i = 1; i < kBits; ++i) result.and_inplace(s[i][key.bit(i)].bitmap());
  return result;
}

namespace {
Bitmap with_pending(const NumericalBitmap::Cell& cell) {
  Bitmap ids = cell.bitmap();
  ids.add_many(cell.pending());
  return ids;
}
}  // namespace

std::string NumericalBitmap::validate() const {
  if (!slices_) return {};
  const Slices& s = *slices_;
  Bitmap recorded;
  for (size_t i = 0; i < kBits; ++i) {
    for (bool bit : {false, true}) {
      std::string reason = s[i][bit].validate();
      if (!reason.empty()) return "slice " + std::to_string(i) + (bit ? " one: " : " zero: ") + reason;
    }
    const Bitmap zero = with_pending(s[i].zero);
    const Bitmap one = with_pending(s[i].one);
    if (zero.intersects(one))
      return "slice " + std::to_string(i) + " holds ids in both zero and one: " + (zero & one).to_string();
    Bitmap all = zero | one;
    if (i == 0) {
      recorded = std::move(all);
    } else if (!(all == recorded)) {
      return "slice " + std::to_string(i) + " records other ids than slice 0: " + (all - recorded).to_string() +
             " extra, " + (recorded - all).to_string() + " missing";
    }
  }
  return {};
}

}  // namespace qm
