#include "index/core/id_alloc.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "util/oom.h"
#include "util/sync.h"

namespace qm {

namespace {
// Next id never handed out before. Incremented only while FREE_IDS is held,
// so the check for exhaustion and the increment cannot race.
std::atomic<uint32_t> GLOBAL_ID_COUNTER{1};

Mutex<std::vector<uint32_t>>& free_list() {
  static auto* FREE_IDS = [] {  // never destroyed
    auto* ids = new Mutex<std::vector<uint32_t>>();
    ids->set_rank(lock_rank::kLeaf);
    return ids;
  }();
  return *FREE_IDS;
}
}  // namespace

uint32_t allocate_id() {
  auto ids = free_list().lock();
  if (!ids->empty()) {
    const uint32_t id = ids->back();
    ids->pop_back();
    return id;
  }
  // The counter wraps to 0 after UINT32_MAX: every id 1..UINT32_MAX has been
  // handed out and none is free, so there is nothing left to give.
  const uint32_t id = GLOBAL_ID_COUNTER.load(std::memory_order_relaxed);
  if (id == 0) throw IdsExhausted{};
  GLOBAL_ID_COUNTER.store(id + 1, std::memory_order_relaxed);
  return id;
}

void allocate_ids(size_t count, uint32_t* out) {
  auto ids = free_list().lock();
  const size_t reused = std::min(count, ids->size());
  const size_t fresh = count - reused;
  const uint32_t next = GLOBAL_ID_COUNTER.load(std::memory_order_relaxed);
  // Ids next .. next + fresh - 1 must all exist (0 is the wrapped counter).
  if (fresh != 0 && (next == 0 || fresh - 1 > UINT32_MAX - next)) throw IdsExhausted{};
  for (size_t k = 0; k < reused; ++k) {
    out[k] = ids->back();
    ids->pop_back();
  }
  for (size_t k = 0; k < fresh; ++k) out[reused + k] = next + static_cast<uint32_t>(k);
  GLOBAL_ID_COUNTER.store(static_cast<uint32_t>(next + fresh), std::memory_order_relaxed);
}

void free_id(uint32_t id) {
  // Destructors and undos give ids back: this must not fail for want of
  // memory. Short of it, the list grows on the reserve; short of that too,
  // the id is never handed out again.
  auto ids = free_list().lock();
  try {
    ids->push_back(id);
  } catch (const std::bad_alloc&) {
    try {
      oom::Completion completing;
      ids->push_back(id);
    } catch (const std::bad_alloc&) {
    }
  }
}

void free_ids(std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  auto list = free_list().lock();
  try {
    list->insert(list->end(), ids.begin(), ids.end());
  } catch (const std::bad_alloc&) {
    list.unlock();
    for (uint32_t id : ids) free_id(id);
  }
}

}  // namespace qm
