// OrderedPoints over 1,000,000 ids with random keys: loading them one add()
// at a time against sorting them and adding the batch; a sorted batch of
// 100,000 more merged into the loaded table against one add() each; and
// single adds of random keys after either load (the room a batch leaves in
// its leaves). Each timed step includes dropping its table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "index/core/structures/ordered_points/ordered_points.h"

namespace qm {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint32_t>>;

constexpr uint32_t kIds = 1'000'000;
constexpr uint32_t kMore = 100'000;

Pairs random_pairs(uint32_t n, uint32_t first_id, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Pairs pairs;
  pairs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) pairs.emplace_back(rng() % 2'000'000'000, first_id + i);
  return pairs;
}

struct Data {
  Pairs load = random_pairs(kIds, 0, 42);  // by id
  Pairs more = random_pairs(kMore, kIds, 7);
  Pairs more_sorted = more;
  Data() { std::sort(more_sorted.begin(), more_sorted.end()); }
};

const Data& data() {
  static const Data d;
  return d;
}

OrderedPoints load_one_by_one() {
  OrderedPoints points;
  for (const auto& [key, id] : data().load) points.add(key, id);
  return points;
}

OrderedPoints load_sorted() {
  Pairs pairs = data().load;
  std::sort(pairs.begin(), pairs.end());
  OrderedPoints points;
  points.add_sorted(pairs);
  return points;
}

void BM_LoadAddEach(benchmark::State& state) {
  for (auto _ : state) {
    OrderedPoints points = load_one_by_one();
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_LoadAddEach)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sort is timed: the caller of a bulk load has its pairs by id.
void BM_LoadSortAddSorted(benchmark::State& state) {
  for (auto _ : state) {
    OrderedPoints points = load_sorted();
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_LoadSortAddSorted)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sort alone (with the copy of the pairs it works on).
void BM_SortOnly(benchmark::State& state) {
  for (auto _ : state) {
    Pairs pairs = data().load;
    std::sort(pairs.begin(), pairs.end());
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(BM_SortOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same without the sort: what add_sorted itself costs.
void BM_LoadAddSortedPresorted(benchmark::State& state) {
  Pairs pairs = data().load;
  std::sort(pairs.begin(), pairs.end());
  for (auto _ : state) {
    OrderedPoints points;
    points.add_sorted(pairs);
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_LoadAddSortedPresorted)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 more pairs into the 1,000,000 (arg 0: loaded by add_sorted, 1: by
// add), as one sorted batch or one add each.
void BM_MoreAddSorted(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    OrderedPoints points = state.range(0) == 0 ? load_sorted() : load_one_by_one();
    state.ResumeTiming();
    points.add_sorted(data().more_sorted);
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_MoreAddSorted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MoreAddEach(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    OrderedPoints points = state.range(0) == 0 ? load_sorted() : load_one_by_one();
    state.ResumeTiming();
    for (const auto& [key, id] : data().more) points.add(key, id);
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_MoreAddEach)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first arg(0) of the 100,000 pairs, sorted, into the table loaded by
// add_sorted, as one batch (arg 1 = 0) or one add each (1): where merging
// starts to beat adding one at a time.
void BM_SmallBatch(benchmark::State& state) {
  Pairs batch(data().more.begin(), data().more.begin() + state.range(0));
  std::sort(batch.begin(), batch.end());
  for (auto _ : state) {
    state.PauseTiming();
    OrderedPoints points = load_sorted();
    state.ResumeTiming();
    if (state.range(1) == 0) {
      points.add_sorted(batch);
    } else {
      for (const auto& [key, id] : batch) points.add(key, id);
    }
    benchmark::DoNotOptimize(points);
  }
}
BENCHMARK(BM_SmallBatch)
    ->ArgsProduct({{1'000, 4'000, 16'000, 64'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
