#pragma once
// The one range-scan algorithm behind every variant of range_scan.h. Only the
// variant definitions include this; each is compiled for its own instruction set.

#include <cstddef>
#include <cstdint>

#include "index/core/structures/ordered_bitmap/range_scan.h"

namespace qm::scan_kernel {

enum class Op { Gt, Gte, Lt, Lte };

/// E starts as the candidates and keeps the ids equal to the query on every
/// bit examined so far. At a bit where the query has 0 (greater) or 1 (less),
/// the ids of E on the other side are strictly beyond the query and go to
/// `out`; then E keeps only the ids matching the query's bit. Intersecting
/// with slice 75 first drops ids that have no number. Below it, E holds
/// recorded ids only, so a slice with no id on the side opposite to the
/// query's bit changes nothing and is skipped, and the scan ends once E is
/// empty.
template <Op kOp>
[[gnu::always_inline]] inline void range_scan(const NumericalBitmap& index, uint64_t low, uint16_t high, Bitmap& out,
                                              const Bitmap& candidates) {
  constexpr bool kGreater = kOp == Op::Gt || kOp == Op::Gte;
  constexpr bool kInclusive = kOp == Op::Gte || kOp == Op::Lte;
  const NumKey key{static_cast<uint16_t>(high & NumKey::kHighMask), low};
  if (index.is_small()) {
    index.scan_small(key, kGreater, kInclusive, out, candidates);
    return;
  }
  const ScratchBitmap::Borrow tmp = TMP_BITMAP.borrow();
  Bitmap equal = candidates;
  for (size_t i = NumKey::kBits; i-- > 0;) {
    const bool q = key.bit(i);
    const Bitmap& beyond = index.bitmap(i, !q);
    if (i + 1 < NumKey::kBits && beyond.is_empty()) continue;
    if (q != kGreater) {
      // Beyond the query at this bit: the side opposite to q.
      tmp->overwrite(equal);
      tmp->and_inplace(beyond);
      out.or_inplace(*tmp);
    }
    equal.and_inplace(index.bitmap(i, q));
    if (equal.is_empty()) break;
  }
  if constexpr (kInclusive) out.or_inplace(equal);
}

}  // namespace qm::scan_kernel

// Defines the three variants of one scan.
#define QM_DEFINE_RANGE_SCAN_VARIANTS(name, op)                                                              \
  __attribute__((target("avx512f"))) void name##_avx512(const NumericalBitmap& index, uint64_t low,         \
                                                        uint16_t high, Bitmap& out, const Bitmap& cand) {   \
    scan_kernel::range_scan<op>(index, low, high, out, cand);                                                \
  }                                                                                                          \
  __attribute__((target("avx2"))) void name##_avx2(const NumericalBitmap& index, uint64_t low, uint16_t high, \
                                                   Bitmap& out, const Bitmap& cand) {                        \
    scan_kernel::range_scan<op>(index, low, high, out, cand);                                                \
  }                                                                                                          \
  __attribute__((target("sse2"))) void name##_sse2(const NumericalBitmap& index, uint64_t low, uint16_t high, \
                                                   Bitmap& out, const Bitmap& cand) {                        \
    scan_kernel::range_scan<op>(index, low, high, out, cand);                                                \
  }
