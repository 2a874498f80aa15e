#include "util/cell_pool.h"

#include <new>

namespace qm {

#if defined(__SANITIZE_ADDRESS__)

void* CellPool::take() { return ::operator new(kCellBytes, std::align_val_t{16}); }
void CellPool::give(void* cell) noexcept { ::operator delete(cell, std::align_val_t{16}); }

#else

void* CellPool::take() {
  Cell* head = free_.load(std::memory_order_acquire);
  for (;;) {
    if (head == nullptr) {
      // A new slab: its first cell is the caller's, the rest go on the stack
      // as one chain (a giver may push meanwhile: the chain goes on top).
      auto* slab = static_cast<Cell*>(::operator new(kSlabCells * kCellBytes, std::align_val_t{16}));
      slabs_.fetch_add(1, std::memory_order_relaxed);
      for (size_t k = 1; k + 1 < kSlabCells; ++k) slab[k].next = &slab[k + 1];
      Cell* const last = &slab[kSlabCells - 1];
      last->next = free_.load(std::memory_order_relaxed);
      while (!free_.compare_exchange_weak(last->next, &slab[1], std::memory_order_release, std::memory_order_relaxed)) {
      }
      return &slab[0];
    }
    // Only this (serialised) taker pops: `head` stays on the stack until
    // popped here, and its link does not change while it is there.
    if (free_.compare_exchange_weak(head, head->next, std::memory_order_acquire, std::memory_order_acquire))
      return head;
  }
}

void CellPool::give(void* cell) noexcept {
  Cell* const c = static_cast<Cell*>(cell);
  c->next = free_.load(std::memory_order_relaxed);
  while (!free_.compare_exchange_weak(c->next, c, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

#endif

}  // namespace qm
