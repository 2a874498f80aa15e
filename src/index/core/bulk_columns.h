#pragma once
// A bulk load's values, a column per attribute. The loading thread reads each
// object once and queues its values on their attributes' writers; the queued
// columns are then inserted side by side (util/side_by_side.h), each column on
// one thread, so that the structures of one attribute are only ever written by
// one thread at a time. Ids buffered in the writers land side by side too.
//
// The queued values are pointers into the objects' attribute maps: they stay
// valid because a bulk load holds the engine gate exclusively, and every
// change to an attribute map of an object that is reachable (as each object of
// a batch is) passes the gate first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/core/query/query.h"
#include "index/core/value.h"

namespace qm {

/// One open writer of a bulk load and the values queued for it.
struct BulkWriter {
  BulkWriter(QueryMap& map, size_t expected) : adder(map, expected) {}

  /// Queues the value of object `id`, the `object`-th of the batch; `rank`
  /// orders one object's values (its attribute map's order).
  void queue(uint32_t id, uint32_t object, uint32_t rank, const PyValue& value) {
    cells.push_back(Cell{id, object, rank, &value});
  }

  struct Cell {
    uint32_t id;
    uint32_t object;
    uint32_t rank;
    const PyValue* value;
  };

  /// Queues the children the column's values hold (BulkQueryMapAdder::links).
  BulkQueryMapAdder adder;
  std::vector<Cell> cells;
  /// Where each link the adder queued came from (object << 32 | rank), for
  /// putting links back in load order.
  std::vector<uint64_t> link_order;
  /// How long this column took to write and land last time (nanoseconds;
  /// 0: not known yet): the longest columns start first.
  uint64_t nanos = 0;
};

/// Whether a batch of `objects` objects is loaded side by side.
bool load_side_by_side(size_t objects);

/// How many values a batch writes before it lands what its writers buffered
/// and links the children queued so far, when a test set it; 0 (the
/// default): the batch chooses (IndexAPI::add_batch).
size_t bulk_chunk_values();
/// Sets that number (0: the batch chooses) and returns the previous one;
/// tests make chunks small to load small batches in several.
size_t set_bulk_chunk_values(size_t values);

/// Inserts the queued values of `writers` (every one holding some) and lands
/// everything each of them buffered, columns side by side, and empties their
/// queues; the caller then releases them (BulkQueryMapAdder::release).
/// Meanwhile a helper links `linking` (links queued by values written
/// before, whose objects are neither held nor busy), unless it is empty.
/// The child links the values queue are appended to `links`, in the order of
/// a single thread inserting the batch object by object, each object's
/// values in rank order. Returns whether `linking` was linked: false when no
/// helper could be started, and the caller links it once it holds nothing.
/// On failure what was inserted stays recorded, as with BulkQueryMapAdder,
/// and `linking` is linked whole or not at all (QueryMap::link_children).
bool write_columns(std::span<BulkWriter* const> writers, const HeldLinks& linking, HeldLinks& links);

}  // namespace qm
