#pragma once
// CellPool: 16-byte cells carved from 64 KiB slabs, for the small owners
// that exist once per value (binding/ref.h). glibc's malloc gives a 16-byte
// block 32 bytes (its header and rounding); a cell takes 16.
//
// Taking is serialised by the caller: one taker at a time (the owners are
// made with the GIL held). Giving back takes no lock and may come from any
// thread at any time. The free cells form a stack whose only popper is the
// serialised taker, so a pop never meets its own cell taken and given back
// meanwhile (no ABA). A fork while another thread gives a cell back leaves
// the child a whole stack: at worst that one cell is lost to it.
//
// Slabs stay for the life of the process; their cells are reused. Under
// AddressSanitizer every cell is a heap block of its own, so that misuse
// is still caught.

#include <atomic>
#include <cstddef>

namespace qm {

class CellPool {
 public:
  static constexpr size_t kCellBytes = 16;
  static constexpr size_t kSlabCells = 4096;

  constexpr CellPool() = default;
  CellPool(const CellPool&) = delete;
  CellPool& operator=(const CellPool&) = delete;

  /// A cell of kCellBytes, aligned to 16. One caller at a time; throws
  /// std::bad_alloc when a new slab cannot be had.
  void* take();
  /// Gives a cell of this pool back; any thread, no lock.
  void give(void* cell) noexcept;

  /// Slabs taken from the heap so far (tests and memory figures).
  size_t slabs() const noexcept { return slabs_.load(std::memory_order_relaxed); }

 private:
  struct alignas(16) Cell {
    Cell* next;
  };
  static_assert(sizeof(Cell) == kCellBytes);

  std::atomic<Cell*> free_{nullptr};
  std::atomic<size_t> slabs_{0};
};

}  // namespace qm
