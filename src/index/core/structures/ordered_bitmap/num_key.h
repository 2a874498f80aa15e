#pragma once
// NumKey: the 76-bit order-preserving key shared by integers and floats.
//
// `high` (12 bits, key bits 64..75) is a sign bit (set for positive numbers
// and zero) above an 11-bit biased binary exponent; `low` (key bits 0..63) is
// the significand with its leading 1 at bit 63 (none for subnormals).
// Negative numbers have both parts complemented, so unsigned comparison of
// (high, low) is numeric order. Integers keep all 64 bits of magnitude, and an
// integer and a float of equal value get equal keys; 0, 0.0 and -0.0 share
// the key (0x800, 0). NaNs sort beyond the infinity of their sign.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <variant>

namespace qm {

/// A tagged integer or float, as stored under a numeric attribute.
using Number = std::variant<int64_t, double>;

struct NumKey {
  static constexpr size_t kBits = 76;
  static constexpr uint16_t kHighMask = 0xFFF;
  static constexpr uint16_t kPositive = 0x800;

  // Declaration order is comparison order.
  uint16_t high = kPositive;
  uint64_t low = 0;

  static constexpr NumKey from_int(int64_t v) {
    if (v == 0) return {};
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const int zeros = std::countl_zero(magnitude);
    const auto exponent = static_cast<uint16_t>(1086 - zeros);
    return signed_key(v < 0, exponent, magnitude << zeros);
  }

  static constexpr NumKey from_float(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const bool negative = (bits >> 63) != 0;
    const auto exponent = static_cast<uint16_t>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    if (exponent == 0 && fraction == 0) return {};
    // Shifting by 11 drops the sign and exponent; a normal number (and
    // infinity, NaN) gets its implicit leading 1 back on top.
    const uint64_t significand = exponent != 0 ? (bits << 11) | (uint64_t{1} << 63) : bits << 11;
    return signed_key(negative, exponent, significand);
  }

  static constexpr NumKey of(const Number& n) {
    return n.index() == 0 ? from_int(std::get<0>(n)) : from_float(std::get<1>(n));
  }

  /// True for the key of a NaN of either sign: the highest exponent with a
  /// non-zero fraction, beyond the infinity of its sign. No other number has
  /// all of its high bits set (or, negative, all clear).
  constexpr bool is_nan() const {
    constexpr uint64_t kInfinity = uint64_t{1} << 63;  // the significand of an infinity
    if (high == kHighMask) return low > kInfinity;
    if (high == 0) return low < ~kInfinity;
    return false;
  }

  /// The key as one word, for keys a double holds exactly (every float and
  /// every integer of at most 53 significant bits): the bit pattern of that
  /// double, +0.0 for zero. Equal keys give equal words and unequal keys
  /// unequal ones; -0.0's pattern is never given. Other integers have none.
  constexpr bool exact_word(uint64_t& word) const {
    const bool negative = (high & kPositive) == 0;
    const uint16_t h = negative ? static_cast<uint16_t>(~high & kHighMask) : high;
    const uint64_t significand = negative ? ~low : low;
    if ((significand & 0x7FF) != 0) return false;  // more than 53 significant bits
    const uint64_t exponent = h & 0x7FF;
    word = (uint64_t{negative} << 63) | (exponent << 52) | ((significand >> 11) & ((uint64_t{1} << 52) - 1));
    return true;
  }
  /// The word exact_word never gives.
  static constexpr uint64_t kNoWord = uint64_t{1} << 63;

  /// exact_word turned so that unsigned order of the words is numeric
  /// order: a positive pattern gets its sign bit set, a negative one is
  /// complemented. NaNs land beyond the infinity of their sign, as in the
  /// key order.
  constexpr bool order_word(uint64_t& word) const {
    if (!exact_word(word)) return false;
    word = (word >> 63) != 0 ? ~word : word | (uint64_t{1} << 63);
    return true;
  }

  /// Bit `i` (0..75) of the key.
  constexpr bool bit(size_t i) const {
    return i >= 64 ? ((high >> (i - 64)) & 1) != 0 : ((low >> i) & 1) != 0;
  }

  /// Calls f(i) for each bit i where this key and `other` differ, lowest first.
  template <class F>
  constexpr void for_each_differing_bit(NumKey other, F&& f) const {
    for (uint64_t d = low ^ other.low; d != 0; d &= d - 1) f(static_cast<size_t>(std::countr_zero(d)));
    for (uint64_t d = static_cast<uint64_t>((high ^ other.high) & kHighMask); d != 0; d &= d - 1)
      f(64 + static_cast<size_t>(std::countr_zero(d)));
  }

  friend constexpr auto operator<=>(const NumKey&, const NumKey&) = default;

 private:
  static constexpr NumKey signed_key(bool negative, uint16_t exponent, uint64_t significand) {
    const auto high = static_cast<uint16_t>(kPositive | exponent);
    if (!negative) return {high, significand};
    return {static_cast<uint16_t>(~high & kHighMask), ~significand};
  }
};

}  // namespace qm
