/*
 * Keeps a per-thread record of held ranks and nesting-lock entries, which check() reads before a
 * wait and acquired() and released() maintain.
 */
#include "util/lock_rank.h"

#ifdef QUILLMERE_LOCK_RANKS

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/engine_gate.h"

namespace qm::lock_rank {

namespace {
thread_local std::vector<uint32_t> held;
thread_local uint32_t nesting = 0;

bool is_object(uint32_t rank) { return rank == kMembershipList || rank == kAttributeMap; }
}  // namespace

void nesting_taken() { ++nesting; }
void nesting_released() { --nesting; }

void check(uint32_t rank) {
  if (rank == kUnranked || held.empty()) return;
  if (EngineGate::held() == EngineGate::Mode::Exclusive) return;
  // Try-acquisitions can be recorded out of order, so the newest entry need not be the highest.
  const uint32_t top = *std::max_element(held.begin(), held.end());
  if (is_object(rank) && is_object(top)) {
    // Without the nesting lock, holding a map (4) and waiting for a list (3) or another map (4)
    // aborts.
    if (nesting != 0 || rank > top) return;
  } else if (rank >= top && top != kLeaf) {
    // Equal ranks pass, but a held leaf rules out even a second leaf.
    return;
  }
  std::fprintf(stderr, "lock order violated: waiting for a lock of rank %u while holding ranks", rank);
  for (uint32_t r : held) std::fprintf(stderr, " %u", r);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

void acquired(uint32_t rank) {
  if (rank != kUnranked) held.push_back(rank);
}

void released(uint32_t rank) {
  if (rank == kUnranked) return;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == rank) {
      // Erases one entry only, so other held locks of equal rank stay recorded.
      held.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace qm::lock_rank

#endif
