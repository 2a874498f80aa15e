/*
 * Checks that NumKey puts 64-bit integers and doubles into one common order. Compile-time
 * assertions pin a few exact encodings, a hand-written table covers boundary values, and a random
 * test compares key order with numeric order. NaN has no numeric order, so only the table places
 * it, beyond the infinities at both ends.
 */
#include "index/core/structures/ordered_bitmap/num_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace qm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t k2p53 = int64_t{1} << 53;

// Negating a quiet NaN flips its sign bit, which is what tells the two NaN groups apart.
double nan_with_sign(bool negative) {
  return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
}

static_assert(NumKey::from_int(3) == NumKey::from_float(3.0));
static_assert(NumKey::from_int(3).high == 0xC00 && NumKey::from_int(3).low == (uint64_t{3} << 62));
static_assert(NumKey::from_int(0) == NumKey{0x800, 0});
static_assert(NumKey::from_float(-0.0) == NumKey{0x800, 0});

// Groups of equal numbers, groups in strictly ascending order.
TEST(NumKey, OrdersIntsAndFloatsTogether) {
  // Past 2^53 doubles skip integers, so 2^53 + 1 has a group of its own. Likewise kMax is 2^63 -
  // 1, one less than the double 9223372036854775808.0; a key made by converting it to double would
  // merge the two groups.
  const std::vector<std::vector<Number>> ascending = {
      {nan_with_sign(true)},
      {-kInf},
      {-1.7976931348623157e308},
      {-1.5e308},
      {kMin, -9223372036854775808.0},
      {kMin + 1},
      {-k2p53 - 1},
      {-k2p53, double(-k2p53)},
      {int64_t{-3}, -3.0},
      {-2.5},
      {int64_t{-1}, -1.0},
      {-2.2250738585072014e-308},  // smallest normal
      {-2.225073858507201e-308},   // largest subnormal
      {-5e-324},
      {int64_t{0}, 0.0, -0.0},
      {5e-324},
      {1e-323},
      {2.225073858507201e-308},
      {2.2250738585072014e-308},
      {0.5},
      {int64_t{1}, 1.0},
      {1.0000000000000002},
      {int64_t{3}, 3.0},
      {double(k2p53), k2p53},
      {k2p53 + 1},
      {kMax},
      {9223372036854775808.0},
      {1.5e308},
      {1.7976931348623157e308},
      {kInf},
      {nan_with_sign(false)},
  };
  for (size_t g = 0; g < ascending.size(); ++g) {
    const NumKey first = NumKey::of(ascending[g][0]);
    for (const Number& n : ascending[g]) EXPECT_EQ(NumKey::of(n), first) << "group " << g;
    if (g > 0) {
      EXPECT_LT(NumKey::of(ascending[g - 1][0]), first) << "group " << g;
    }
    EXPECT_EQ(first.high & ~NumKey::kHighMask, 0) << "group " << g;
  }
}

// Key order against exact numeric order: long double holds every int64 and
// every double exactly.
TEST(NumKey, MatchesNumericOrderOnRandomValues) {
  std::mt19937_64 rng(3);
  auto random_number = [&]() -> Number {
    switch (rng() % 4) {
      case 0:
        return static_cast<int64_t>(rng());
      case 1:
        return static_cast<int64_t>(rng()) >> (rng() % 64);
      case 2: {
        double d;
        // A NaN would make both comparisons of by_value false and so pass for equal, hence the
        // redraw.
        do d = std::bit_cast<double>(rng());
        while (std::isnan(d));
        return d;
      }
      default:
        // Halving an odd integer lands between two integers, as 5 gives 2.5; unhalved, the double
        // is a whole number that an integer draw can equal.
        return static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64)) * ((rng() % 2) ? 1 : 0.5);
    }
  };
  auto exact = [](const Number& n) {
    return n.index() == 0 ? static_cast<long double>(std::get<0>(n)) : static_cast<long double>(std::get<1>(n));
  };
  for (int i = 0; i < 200000; ++i) {
    const Number a = random_number(), b = random_number();
    const auto by_key = NumKey::of(a) <=> NumKey::of(b);
    const long double x = exact(a), y = exact(b);
    // Comparing long doubles with <=> yields a partial ordering, so the strong one is built by
    // hand.
    const auto by_value = x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater
                                                                      : std::strong_ordering::equal;
    ASSERT_EQ(by_key, by_value) << static_cast<double>(x) << " vs " << static_cast<double>(y);
    // Order words, where both have one, order as the keys do.
    uint64_t wa = 0, wb = 0;
    // Equal words must also mean equal keys, so a word that rounded away a difference would fail
    // here.
    if (NumKey::of(a).order_word(wa) && NumKey::of(b).order_word(wb)) {
      ASSERT_EQ(wa <=> wb, by_key) << static_cast<double>(x) << " vs " << static_cast<double>(y);
    }
  }
}

}  // namespace
}  // namespace qm
