#pragma once
// Giving back a vector's spare room once it stops growing, where that pays.

#include <cstddef>
#include <vector>

namespace qm {

/// Shrinks `v` to its size when its spare room is at least a quarter of its
/// capacity. A shrink copies the whole vector into a block of its own beside
/// the old one: for less spare room than that, the copy costs more memory
/// at that moment (the load's peak, when a bulk load compacts) than it
/// gives back. A failed reallocation keeps the old block.
template <class T, class A>
void shrink_if_spare(std::vector<T, A>& v) noexcept {
  if ((v.capacity() - v.size()) * 4 < v.capacity()) return;
  try {
    v.shrink_to_fit();
  } catch (...) {
  }
}

}  // namespace qm
