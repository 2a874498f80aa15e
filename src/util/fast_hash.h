#pragma once
// The fast multiplicative hasher and the string digest shared by values,
// interned names, attribute maps, shard selection and the masked-id map.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qm::hash {

inline constexpr uint64_t kMul = 0xf1357aea2e62a9c5ULL;

constexpr uint64_t mix(uint64_t state, uint64_t word) { return (state + word) * kMul; }
constexpr uint64_t fin(uint64_t state) { return std::rotl(state, 26); }

namespace detail {
inline uint64_t le64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // x86-64 is little-endian
}
inline uint64_t le32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t mm(uint64_t x, uint64_t y) {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}
}  // namespace detail

/// Folds a byte string into one 64-bit word.
inline uint64_t digest(const void* data, size_t n) {
  using namespace detail;
  const auto* b = static_cast<const unsigned char*>(data);
  uint64_t s0 = 0x243f6a8885a308d3ULL;
  uint64_t s1 = 0x13198a2e03707344ULL;
  constexpr uint64_t C = 0xa4093822299f31d0ULL;
  if (n <= 16) {
    if (n >= 8) {
      s0 ^= le64(b);
      s1 ^= le64(b + n - 8);
    } else if (n >= 4) {
      s0 ^= le32(b);
      s1 ^= le32(b + n - 4);
    } else if (n > 0) {
      s0 ^= b[0];
      s1 ^= (static_cast<uint64_t>(b[n - 1]) << 8) | b[n / 2];
    }
  } else {
    for (size_t off = 0; off < n - 16; off += 16) {
      const uint64_t t = mm(s0 ^ le64(b + off), C ^ le64(b + off + 8));
      s0 = s1;
      s1 = t;
    }
    s0 ^= le64(b + n - 16);
    s1 ^= le64(b + n - 8);
  }
  return mm(s0, s1) ^ n;
}

inline uint64_t digest(std::string_view s) { return digest(s.data(), s.size()); }

/// fin(mix(0, key)): the hash of one 32-bit key (attribute maps, masked ids).
constexpr uint64_t hash_u32(uint32_t key) { return fin(mix(0, key)); }

/// Functor for hash maps keyed by 32-bit ids.
struct U32Hash {
  size_t operator()(uint32_t key) const { return hash_u32(key); }
};

}  // namespace qm::hash
