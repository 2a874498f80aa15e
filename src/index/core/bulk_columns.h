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
#include <functional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"

#include "index/core/query/query.h"
#include "index/core/value.h"
#include "util/side_by_side.h"

namespace qm {

/// One open writer of a bulk load and the values queued for it.
struct BulkWriter {
  BulkWriter(QueryMap& map, size_t expected) : adder(map, expected) {}

  /// Queues the value of object `id`, the `object`-th of the batch; `rank`
  /// orders one object's values (its attribute map's order).
  void queue(uint32_t id, uint32_t object, uint32_t rank, const PyValue& value) {
    cells.push_back(Cell{id, object, rank, &value});
    plain = plain && links_nothing(value);
  }
  /// Values that can be written with no link queued, whatever they hold.
  static bool links_nothing(const PyValue& value) {
    return value.kind() != CastKind::Ind && value.kind() != CastKind::Iterable;
  }

  struct Cell {
    uint32_t id;
    uint32_t object;
    uint32_t rank;
    const PyValue* value;
  };

  /// Queues the children the column's values hold (BulkQueryMapAdder::links).
  BulkQueryMapAdder adder;
  /// The values queued since the last landing, and those a landing in
  /// flight is writing (ColumnLanding).
  std::vector<Cell> cells;
  std::vector<Cell> landing;
  /// Where each link the adder queued came from (object << 32 | rank), for
  /// putting links back in load order.
  std::vector<uint64_t> link_order;
  /// The fewest exact values a landing of this column lands
  /// (BulkQueryMapAdder::land); the last landing lands them all.
  size_t exact_run = 0;
  /// How long this column took to write and land last time (nanoseconds;
  /// 0: not known yet): the longest columns start first.
  uint64_t nanos = 0;
  /// Written by the loading thread as it reads the objects, instead of
  /// queued (IndexAPI::add_batch): only ever a column of values that link
  /// nothing, and never in a landing.
  bool direct = false;
  /// Whether every value queued so far is one that links nothing (not an
  /// indexable, not a container).
  bool plain = true;
};

/// Writes the values queued on `writer` (none of them linking anything, and
/// the writer in no landing) on the calling thread.
void write_queued(BulkWriter& writer);

/// The share of a side-by-side load's column cost, in percent, that the
/// loading thread takes as direct columns (BulkWriter::direct): a third
/// unless a test set it (100: every column of values that link nothing).
size_t bulk_direct_share();
/// Sets that share (0: the default) and returns the previous setting.
size_t set_bulk_direct_share(size_t percent);

/// Whether a batch of `objects` objects is loaded side by side.
bool load_side_by_side(size_t objects);

/// How many values a batch writes before it lands what its writers buffered
/// and links the children queued so far, when a test set it; 0 (the
/// default): the batch chooses (IndexAPI::add_batch).
size_t bulk_chunk_values();
/// Sets that number (0: the batch chooses) and returns the previous one;
/// tests make chunks small to load small batches in several.
size_t set_bulk_chunk_values(size_t values);

/// One landing of a load's columns: the values queued on each writer are
/// inserted and everything it buffered lands, a task per writer, the
/// longest first, side by side; meanwhile a helper links the links queued
/// by values landed before (whose objects are neither held nor busy), when
/// it is given any. The calling thread may go on queueing values on the
/// writers (their `cells`) until it finishes the landing; it then releases
/// the writers (BulkQueryMapAdder::release) once it is done with them.
class ColumnLanding {
 public:
  ColumnLanding() = default;
  ColumnLanding(const ColumnLanding&) = delete;
  ColumnLanding& operator=(const ColumnLanding&) = delete;
  ~ColumnLanding() = default;

  /// Starts the landing of `writers` (every one holding queued values),
  /// linking `linking` beside. None may be in flight.
  void start(std::span<BulkWriter* const> writers, HeldLinks linking);
  /// Takes the calling thread's share, waits for the rest, and appends the
  /// child links the landed values queued to `links`, in the order of a
  /// single thread inserting the batch object by object, each object's
  /// values in rank order. Returns the links it was given when no helper
  /// could be started to link them (the caller links them once it holds
  /// nothing), else none. On failure (the first task's, rethrown here) what
  /// was inserted stays recorded, as with BulkQueryMapAdder, and the links
  /// are linked whole or not at all (QueryMap::link_children).
  HeldLinks finish(HeldLinks& links);
  bool in_flight() const { return run_.started(); }
  /// Writes on the calling thread the columns no helper has taken, and
  /// returns without waiting for the helpers' last ones (finish() does).
  void help() { run_.help(); }
  /// Whether every column of the landing in flight is written and no
  /// helper is at work any more: finish() then waits for nothing.
  bool settled() const { return run_.settled(); }

 private:
  /// Writes and lands column k of the landing in flight.
  void land_column(size_t k);

  absl::InlinedVector<BulkWriter*, 16> order_;
  HeldLinks linking_;
  // The run's tasks, made once: they read the members above.
  std::function<void(size_t)> column_{[this](size_t k) { land_column(k); }};
  std::function<void()> link_{[this] { QueryMap::link_children(linking_); }};
  absl::FunctionRef<void()> link_ref_{link_};
  // Last: destroyed first, so that helpers in flight stop before what they use goes.
  SideBySide run_;
};

}  // namespace qm
