// NumericalBitmap over 1,000,000 ids with random integer values: bulk load
// through the buffers vs one bitmap add per bit, range scans against the
// bitmap operations they perform, and equality in both intersection orders.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"
#include "index/core/structures/ordered_bitmap/range_scan.h"

namespace qm {
namespace {

constexpr uint32_t kIds = 1'000'000;

struct Data {
  std::vector<NumKey> keys;  // by id
  NumericalBitmap index;
  Bitmap all;
  NumKey query;  // a stored value near the middle of the range
  NumKey lower, upper;

  Data() {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int64_t> value(-1'000'000'000, 1'000'000'000);
    keys.reserve(kIds);
    for (uint32_t id = 0; id < kIds; ++id) keys.push_back(NumKey::from_int(value(rng)));
    for (uint32_t id = 0; id < kIds; ++id) index.push(keys[id], id);
    index.flush_all();
    all = Bitmap::from_range(0, kIds);
    query = keys[kIds / 2];
    lower = NumKey::from_int(-250'000'000);
    upper = NumKey::from_int(250'000'000);
  }
};

const Data& data() {
  static const Data d;
  return d;
}

void BM_LoadPushFlush(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    NumericalBitmap index;
    for (uint32_t id = 0; id < kIds; ++id) index.push(d.keys[id], id);
    index.flush_all();
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_LoadPushFlush)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadInsertPerBit(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    NumericalBitmap index;
    for (uint32_t id = 0; id < kIds; ++id) index.insert(d.keys[id], id);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_LoadInsertPerBit)->Unit(benchmark::kMillisecond)->Iterations(3);

void scan(benchmark::State& state, const RangeScan& fn, ScanIsa isa) {
  const Data& d = data();
  const RangeScanFn variant = fn.variant(isa);
  for (auto _ : state) {
    Bitmap out;
    variant(d.index, d.query.low, d.query.high, out, d.all);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(scan, gt_avx512, GET_GT_FN, ScanIsa::Avx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan, gt_avx2, GET_GT_FN, ScanIsa::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan, gt_sse2, GET_GT_FN, ScanIsa::Sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan, lt_avx512, GET_LT_FN, ScanIsa::Avx512)->Unit(benchmark::kMillisecond);

// The floor of a scan: the same bitmap operations on the same bitmaps, written
// out with no dispatch and no scratch-bitmap borrowing.
void floor_scan(benchmark::State& state, bool greater) {
  const Data& d = data();
  Bitmap tmp;
  for (auto _ : state) {
    Bitmap out;
    Bitmap equal = d.all;
    for (size_t i = NumKey::kBits; i-- > 0;) {
      const bool q = d.query.bit(i);
      if (q != greater) {
        tmp.overwrite(equal);
        tmp.and_inplace(d.index.bitmap(i, !q));
        out.or_inplace(tmp);
      }
      equal.and_inplace(d.index.bitmap(i, q));
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(floor_scan, gt, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floor_scan, lt, false)->Unit(benchmark::kMillisecond);

// Inclusive range [lower, upper] as evaluation does it: lte ∩ gte.
void BM_Range(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    Bitmap at_most, at_least;
    GET_LTE_FN(d.index, d.upper.low, d.upper.high, at_most, d.all);
    GET_GTE_FN(d.index, d.lower.low, d.lower.high, at_least, d.all);
    at_most.and_inplace(at_least);
    benchmark::DoNotOptimize(at_most);
  }
}
BENCHMARK(BM_Range)->Unit(benchmark::kMillisecond);

void BM_EqTopDown(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(d.index.get_eq(d.query));
}
BENCHMARK(BM_EqTopDown)->Unit(benchmark::kMicrosecond);

void BM_EqAscending(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(d.index.get_eq_ascending(d.query));
}
BENCHMARK(BM_EqAscending)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
