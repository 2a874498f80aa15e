#include "index/core/bulk_columns.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "absl/container/inlined_vector.h"
#include "util/panic.h"
#include "util/side_by_side.h"

namespace qm {

namespace {
// Below this many objects a batch is loaded on the calling thread alone:
// starting a thread costs more than it saves.
constexpr size_t kSideBySideBatch = 4096;

uint64_t order_of(const BulkWriter::Cell& cell) { return (uint64_t{cell.object} << 32) | cell.rank; }

// The container values of cells [from, to) (each an Iterable): their
// elements' masked ids drawn and recorded at once, then each element
// inserted under its id.
void write_containers(BulkWriter& writer, size_t from, size_t to) {
  QueryMap& map = writer.adder.map();
  const std::vector<BulkWriter::Cell>& cells = writer.landing;
  std::vector<uint32_t> owners;
  std::vector<const CastValue*> containers;
  std::vector<uint32_t> counts;  // read here once, where the boxes arrive
  owners.reserve(to - from);
  containers.reserve(to - from);
  counts.reserve(to - from);
  constexpr size_t kValueAhead = 16, kPayloadAhead = 8;  // as write_column's
  for (size_t k = from; k < to; ++k) {
    if (k + kValueAhead < to) __builtin_prefetch(cells[k + kValueAhead].value);
    if (k + kPayloadAhead < to) cells[k + kPayloadAhead].value->cast.prefetch_payload();
    owners.push_back(cells[k].id);
    containers.push_back(&cells[k].value->cast);
    counts.push_back(static_cast<uint32_t>(cells[k].value->cast.as_iterable()->elements().size()));
  }
  std::vector<uint32_t> ids;
  std::vector<char> recorded;
  map.record_containers(owners, containers, counts, ids, recorded);
  const HeldLinks& links = writer.adder.links();
  ChildLinks unused;  // with a writer, children queue on it
  size_t at = 0;
  // Only the recorded containers are read again (an empty one never is).
  for (size_t k = from; k < to; ++k) {
    if (k + kValueAhead < to && recorded[k + kValueAhead - from])
      __builtin_prefetch(containers[k + kValueAhead - from]);
    if (k + kPayloadAhead < to && recorded[k + kPayloadAhead - from])
      containers[k + kPayloadAhead - from]->prefetch_payload();
    if (recorded[k - from]) {
      const std::span<const PyValue> elements = containers[k - from]->as_iterable()->elements();
      const size_t before = links.size();
      for (size_t e = 0; e < elements.size(); ++e) map.insert(elements[e], ids[at + e], &writer.adder, unused);
      if (links.size() != before) writer.link_order.resize(links.size(), order_of(cells[k]));
    }
    at += counts[k - from];
  }
}

void write_column(BulkWriter& writer) {
  QueryMap& map = writer.adder.map();
  const std::vector<BulkWriter::Cell>& cells = writer.landing;
  // The values were read a while ago: each value's line is asked for a few
  // cells ahead of use, and what it points to (read from that line, which
  // has arrived by then) half as many ahead.
  constexpr size_t kValueAhead = 16, kPayloadAhead = 8;
  const HeldLinks& links = writer.adder.links();
  ChildLinks unused;  // with a writer, children queue on it
  for (size_t k = 0; k < cells.size();) {
    if (cells[k].value->kind() == CastKind::Iterable) {
      // A run of containers goes in together.
      size_t end = k + 1;
      while (end < cells.size() && cells[end].value->kind() == CastKind::Iterable) ++end;
      write_containers(writer, k, end);
      k = end;
      continue;
    }
    if (k + kValueAhead < cells.size()) __builtin_prefetch(cells[k + kValueAhead].value);
    if (k + kPayloadAhead < cells.size()) cells[k + kPayloadAhead].value->cast.prefetch_payload();
    const BulkWriter::Cell& cell = cells[k];
    const size_t before = links.size();
    map.insert(*cell.value, cell.id, &writer.adder, unused);
    if (links.size() != before) writer.link_order.resize(links.size(), order_of(cell));
    ++k;
  }
  writer.landing.clear();
}

// Moves every writer's queued links to `links`, merged by load order: each
// writer's own are in that order already, and one object's values are in one
// writer each, so a merge by (object, rank) that keeps a writer's ties in
// place is the order of a single thread.
void merge_links(std::span<BulkWriter* const> writers, HeldLinks& links) {
  size_t total = 0;
  absl::InlinedVector<BulkWriter*, 8> with_links;
  for (BulkWriter* writer : writers) {
    if (writer->adder.links().empty()) continue;
    total += writer->adder.links().size();
    with_links.push_back(writer);
  }
  if (total == 0) return;
  // Room first: moving the links below cannot fail then.
  links.reserve(links.size() + total);
  if (with_links.size() == 1) {
    HeldLinks& only = with_links[0]->adder.links();
    links.insert(links.end(), only.begin(), only.end());
  } else {
    absl::InlinedVector<size_t, 8> next(with_links.size(), 0);
    for (size_t moved = 0; moved < total; ++moved) {
      size_t pick = with_links.size();
      for (size_t w = 0; w < with_links.size(); ++w) {
        if (next[w] == with_links[w]->adder.links().size()) continue;
        if (pick == with_links.size() ||
            with_links[w]->link_order[next[w]] < with_links[pick]->link_order[next[pick]])
          pick = w;
      }
      links.push_back(with_links[pick]->adder.links()[next[pick]]);
      ++next[pick];
    }
  }
  for (BulkWriter* writer : with_links) {
    writer->adder.links().clear();
    writer->link_order.clear();
  }
}
}  // namespace

void write_queued(BulkWriter& writer) {
  if (!writer.landing.empty()) panic("a column written while it lands");
  writer.landing.swap(writer.cells);
  write_column(writer);
  if (!writer.adder.links().empty()) panic("a column of values that link nothing queued a link");
}

bool load_side_by_side(size_t objects) { return objects >= kSideBySideBatch && side_by_side_threads() > 1; }

namespace {
std::atomic<size_t> chunk_values{0};
}  // namespace

size_t bulk_chunk_values() { return chunk_values.load(std::memory_order_relaxed); }
size_t set_bulk_chunk_values(size_t values) { return chunk_values.exchange(values, std::memory_order_relaxed); }

namespace {
constexpr size_t kDirectShare = 33;  // percent
std::atomic<size_t> direct_share{0};
}  // namespace

size_t bulk_direct_share() {
  const size_t set = direct_share.load(std::memory_order_relaxed);
  return set != 0 ? set : kDirectShare;
}
size_t set_bulk_direct_share(size_t percent) { return direct_share.exchange(percent, std::memory_order_relaxed); }

void ColumnLanding::start(std::span<BulkWriter* const> writers, HeldLinks linking) {
  if (in_flight()) panic("a landing started while another is in flight");
  order_.assign(writers.begin(), writers.end());
  // The longest columns first, so that no thread is left with a long one at
  // the end: by what each took last time, else by its values. In the last
  // landing the number points held back go in as well, a large part of a
  // column's values at once: their columns come first, the most first.
  const auto held = [](const BulkWriter* w) { return w->exact_run == 0 ? w->adder.held_points() : 0; };
  std::stable_sort(order_.begin(), order_.end(), [&](const BulkWriter* a, const BulkWriter* b) {
    if (held(a) != held(b)) return held(a) > held(b);
    return a->nanos != b->nanos ? a->nanos > b->nanos : a->cells.size() > b->cells.size();
  });
  for (BulkWriter* writer : order_) writer->landing.swap(writer->cells);
  linking_ = std::move(linking);
  // Linking locks child objects and the reach, which the calling thread
  // may not wait for while it holds the writers' structures: only a helper
  // links.
  run_.start(order_.size(), side_by_side_threads(), column_, linking_.empty() ? nullptr : &link_ref_);
}

void ColumnLanding::land_column(size_t k) {
  BulkWriter& writer = *order_[k];
  const auto start = std::chrono::steady_clock::now();
  write_column(writer);
  writer.adder.land(writer.exact_run);
  writer.nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

HeldLinks ColumnLanding::finish(HeldLinks& links) {
  if (!in_flight()) return {};
  const bool linked = run_.finish();
  merge_links(order_, links);
  order_.clear();
  HeldLinks left;
  if (!linked) left = std::move(linking_);
  linking_.clear();
  return left;
}

}  // namespace qm
