#pragma once
// A stable sort of (64-bit key, payload) pairs by key: least significant byte
// first, one counting pass per byte, skipping every byte on which all keys
// agree (small numbers sort in two or three passes). Linear in the pairs;
// for the columns of a bulk load, where a comparison sort was the larger cost.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qm {

/// Sorts `pairs` by `first`, equal keys keeping their order. `scratch` is
/// working room (resized to the pairs; may throw OutOfMemory before anything
/// moved). Already sorted input costs one pass.
template <class Payload>
void radix_sort_by_key(std::vector<std::pair<uint64_t, Payload>>& pairs,
                       std::vector<std::pair<uint64_t, Payload>>& scratch) {
  const size_t n = pairs.size();
  if (n < 2) return;
  std::array<std::array<size_t, 256>, 8> counts{};
  bool sorted = true;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = pairs[i].first;
    if (i != 0 && key < pairs[i - 1].first) sorted = false;
    for (size_t b = 0; b < 8; ++b) ++counts[b][(key >> (8 * b)) & 0xff];
  }
  if (sorted) return;
  scratch.resize(n);
  std::vector<std::pair<uint64_t, Payload>>* from = &pairs;
  std::vector<std::pair<uint64_t, Payload>>* to = &scratch;
  for (size_t b = 0; b < 8; ++b) {
    std::array<size_t, 256>& count = counts[b];
    const uint64_t digit = ((*from)[0].first >> (8 * b)) & 0xff;
    if (count[digit] == n) continue;  // every key has this byte: nothing moves
    size_t offset = 0;
    for (size_t& c : count) offset += std::exchange(c, offset);
    for (const auto& pair : *from) (*to)[count[(pair.first >> (8 * b)) & 0xff]++] = pair;
    std::swap(from, to);
  }
  if (from != &pairs) pairs.swap(scratch);
}

}  // namespace qm
