#pragma once
// The set flags of an ordered-points leaf (bit s: slot s refers to a set)
// as one 128-bit word, so that opening, closing and moving slots shifts
// them in one step.

#include <cstddef>
#include <cstdint>

namespace qm::leaf_flags {

__extension__ using Flags = unsigned __int128;

inline Flags load(const uint64_t* words) { return (Flags{words[1]} << 64) | words[0]; }
inline void store(uint64_t* words, Flags f) {
  words[0] = static_cast<uint64_t>(f);
  words[1] = static_cast<uint64_t>(f >> 64);
}
/// The flags of the slots below `s` (every slot for s >= 128).
inline Flags below(size_t s) { return s >= 128 ? ~Flags{0} : (Flags{1} << s) - 1; }

}  // namespace qm::leaf_flags
