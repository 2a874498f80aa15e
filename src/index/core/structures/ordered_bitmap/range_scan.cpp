/*
 * Resolves each comparison's scan on its first call from the processor's features, keeps the
 * choice in an atomic that later calls read, and guards each thread's scratch bitmap with a flag
 * against nested borrowing.
 */
#include "index/core/structures/ordered_bitmap/range_scan.h"

#include "util/panic.h"

namespace qm {

thread_local ScratchBitmap TMP_BITMAP;

ScratchBitmap::Borrow::Borrow(ScratchBitmap& cell) : cell_(cell) {
  if (cell_.borrowed_) panic("TMP_BITMAP already borrowed");
  cell_.borrowed_ = true;
}

ScanIsa detect_scan_isa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return ScanIsa::Avx512;
  if (__builtin_cpu_supports("avx2")) return ScanIsa::Avx2;
  return ScanIsa::Sse2;
}

RangeScanFn RangeScan::select() const {
  // A failed exchange overwrites this with the pointer already stored, so it is then the one to
  // return.
  RangeScanFn expected = nullptr;
  const RangeScanFn fn = variant(detect_scan_isa());
  // A racing first use may have stored already; both computed the same value,
  // and whatever is stored wins.
  if (!chosen_.compare_exchange_strong(expected, fn, std::memory_order_acq_rel)) return expected;
  return fn;
}

constinit RangeScan GET_GT_FN(get_gt_into_avx512, get_gt_into_avx2, get_gt_into_sse2);
constinit RangeScan GET_GTE_FN(get_gte_into_avx512, get_gte_into_avx2, get_gte_into_sse2);
constinit RangeScan GET_LT_FN(get_lt_into_avx512, get_lt_into_avx2, get_lt_into_sse2);
constinit RangeScan GET_LTE_FN(get_lte_into_avx512, get_lte_into_avx2, get_lte_into_sse2);

}  // namespace qm
