#pragma once
// Range scans over a NumericalBitmap: ids of `candidates` recorded in the
// index whose key is >, >=, <, <= the query key (`low`, and the 12 bits of
// `high`) are added to `out`. `candidates` is copied before `out` is first
// written, so the two may be the same bitmap. The caller holds the index's
// read lock.
//
// Each scan exists in three variants compiled for AVX-512F, AVX2 and SSE2;
// GET_GT_FN, GET_GTE_FN, GET_LT_FN and GET_LTE_FN pick one for the processor
// on first use (AVX-512F, else AVX2, else SSE2) and keep it for the process.

#include <atomic>
#include <cstdint>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"

namespace qm {

using RangeScanFn = void (*)(const NumericalBitmap& index, uint64_t low, uint16_t high, Bitmap& out,
                             const Bitmap& candidates);

void get_gt_into_avx512(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_gt_into_avx2(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_gt_into_sse2(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_gte_into_avx512(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_gte_into_avx2(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_gte_into_sse2(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_lt_into_avx512(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_lt_into_avx2(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_lt_into_sse2(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_lte_into_avx512(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_lte_into_avx2(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);
void get_lte_into_sse2(const NumericalBitmap&, uint64_t, uint16_t, Bitmap&, const Bitmap&);

/// Instruction sets a scan variant can be chosen for, best first.
enum class ScanIsa : uint8_t { Avx512, Avx2, Sse2 };

/// The best ScanIsa this processor supports.
ScanIsa detect_scan_isa();

/// A range scan whose variant is chosen once, on first use; concurrent first
/// uses agree on one variant.
class RangeScan {
 public:
  constexpr RangeScan(RangeScanFn avx512, RangeScanFn avx2, RangeScanFn sse2) : variants_{avx512, avx2, sse2} {}
  RangeScan(const RangeScan&) = delete;
  RangeScan& operator=(const RangeScan&) = delete;

  /// The selected variant.
  RangeScanFn get() const {
    RangeScanFn fn = chosen_.load(std::memory_order_acquire);
    return fn != nullptr ? fn : select();
  }
  void operator()(const NumericalBitmap& index, uint64_t low, uint16_t high, Bitmap& out,
                  const Bitmap& candidates) const {
    get()(index, low, high, out, candidates);
  }
  /// The variant for `isa`, bypassing the selection.
  RangeScanFn variant(ScanIsa isa) const { return variants_[static_cast<int>(isa)]; }

 private:
  RangeScanFn select() const;

  RangeScanFn variants_[3];
  mutable std::atomic<RangeScanFn> chosen_{nullptr};
};

extern RangeScan GET_GT_FN;
extern RangeScan GET_GTE_FN;
extern RangeScan GET_LT_FN;
extern RangeScan GET_LTE_FN;

/// A per-thread scratch bitmap, borrowed exclusively by one scan at a time.
class ScratchBitmap {
 public:
  class Borrow {
   public:
    explicit Borrow(ScratchBitmap& cell);
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { cell_.borrowed_ = false; }
    Bitmap& operator*() const { return cell_.bitmap_; }
    Bitmap* operator->() const { return &cell_.bitmap_; }

   private:
    ScratchBitmap& cell_;
  };

  /// Panics if this thread already borrows it.
  Borrow borrow() { return Borrow(*this); }

 private:
  Bitmap bitmap_;
  bool borrowed_ = false;
};

/// Created empty on a thread's first scan, freed when the thread exits.
extern thread_local ScratchBitmap TMP_BITMAP;

}  // namespace qm
