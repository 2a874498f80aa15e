#pragma once
// Settling reaches. Linking and unlinking a child (query.h) only records the
// pair and counts it in the reach; an object whose count crosses zero is
// queued on its thread. Settling brings each queued object in (it has pairs
// and is no member: its values are indexed, which may pair and queue its own
// children) or out (a member without pairs: its values leave, which may
// unpair and queue its children), until the queue is empty. A loop, not a
// recursion: a chain of any length costs no stack.
//
// Settling runs when the outermost call that links or unlinks on a thread is
// done with every index it changes (reach::Scope), so that an object reached
// again through its own values is read once its values are final; a busy
// object (index.h) is read through the map its holder holds.
//
// Counting cannot see a cycle that no member reaches any more (its objects
// pair each other). Pairs dropped without emptying their child's count are
// counted as suspects; when a reach has as many of them as it has counted
// objects, settling sweeps it: what the members no longer reach leaves. A
// narrowing sweeps at once.
//
// All of this runs under the nesting lock.

#include <memory>

#include "index/core/value.h"

namespace qm {
class IndexAPI;
}

namespace qm::reach {

/// Open while a call links or unlinks children: only the outermost one on
/// the thread settles.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  bool outermost() const { return outermost_; }

 private:
  bool outermost_;
};

/// Room for one more queued object; on failure nothing has changed.
void make_room();
/// Queues `child` for `reach` to bring in or out. Cannot fail after
/// make_room().
void queue(const std::shared_ptr<IndexAPI>& reach, const StoredIndexable& child) noexcept;
/// Brings every queued object in or out of its reach, then sweeps the
/// reaches that are due. On failure what was settled stays settled and the
/// rest stays queued, for the caller's undo to settle.
void settle();
/// Lets every member of `reach` that no member of its index reaches leave.
void sweep(const std::shared_ptr<IndexAPI>& reach);

}  // namespace qm::reach
