#include "index/core/query/query.h"

#include <algorithm>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "binding/errors.h"
#include "binding/gil.h"
#include "index/core/id_alloc.h"
#include "index/core/index.h"
#include "util/oom.h"
#include "util/radix_sort.h"

namespace qm {

namespace {

// The numeric payload of an Int or Float value.
const Number* number_of(const PyValue& value, Number& storage) {
  if (const int64_t* i = value.as_int()) return &(storage = *i);
  if (const double* f = value.as_float()) return &(storage = *f);
  return nullptr;
}

// Room for one more link, so that queuing it after a change cannot fail.
void make_room_for_one(ChildLinks& links) {
  if (links.size() == links.capacity()) links.reserve(std::max<size_t>(4, links.capacity() * 2));
}

// Records the pair of `link` (a child with a record) in its relation and
// counts it in the reach, both held by the caller; a child with its first
// pair is queued to enter. False when the pair was recorded already. On
// failure nothing has changed.
bool link_held(M2MU32& pairs, ReachCounts& counts, const ChildLink& link) {
  reach::make_room();
  const uint32_t child = link.value.record->id;
  if (!IndexAPI::register_path(pairs, link.owner, child)) return false;
  bool first = false;
  oom::undo_on_failure([&] { first = IndexAPI::count_pair_in(counts, child); },
                       [&] { pairs.remove_pair(link.owner, child); });
  if (first) reach::queue(link.nested, link.value);
  return true;
}

// What linking reads of a link, for both kinds: the child, and the relation
// and reach of the pair.
const StoredIndexable& child_of(const ChildLink& link) { return link.value; }
const StoredIndexable& child_of(const HeldLink& link) { return *link.child; }
// Whether the child has a record (a held link's always has), and its id.
bool has_record(const ChildLink& link) { return static_cast<bool>(link.value.record); }
bool has_record(const HeldLink&) { return true; }
uint32_t child_id(const ChildLink& link) { return link.value.record->id; }
uint32_t child_id(const HeldLink& link) { return link.child_id; }
// The reach and relation of a run of links (the first one's).
struct RunTarget {
  std::shared_ptr<IndexAPI> nested;
  SharedRelation relation;
};
RunTarget target_of(const ChildLink& link) { return {link.nested, link.relation}; }
RunTarget target_of(const HeldLink& link) { return {link.map->nested(), link.map->relation}; }
bool same_target(const ChildLink& a, const ChildLink& b) { return a.relation == b.relation && a.nested == b.nested; }
bool same_target(const HeldLink& a, const HeldLink& b) { return a.map == b.map; }
const ChildLink& child_link(const ChildLink& link) { return link; }
ChildLink child_link(const HeldLink& link) { return ChildLink{link.map->nested(), *link.child, link.owner, link.map->relation}; }

// Links links[linked, to): one run into one relation and one reach (of
// `target`), both held by the caller, each link's child with a record. The
// pairs are recorded as one batch, then counted, each child with its first
// pair queued to enter. On return `linked` is `to` and made[k] says whether
// link k made its pair. On failure the links before `linked` are linked and
// the others changed nothing.
template <class Link>
void link_run(M2MU32& pairs, ReachCounts& counts, const RunTarget& target, const std::vector<Link>& links,
              size_t& linked, size_t to, std::vector<char>& made) {
  const size_t from = linked;
  std::vector<std::pair<uint32_t, uint32_t>> run;
  run.reserve(to - from);
  for (size_t k = from; k < to; ++k) run.emplace_back(links[k].owner, child_id(links[k]));
  pairs.add_pairs(run, std::span(made).subspan(from, to - from));  // on failure nothing has changed
  oom::undo_on_failure(
      [&] {
        for (; linked < to; ++linked) {
          if (!made[linked]) continue;
          reach::make_room();
          if (IndexAPI::count_pair_in(counts, child_id(links[linked]))) reach::queue(target.nested, child_of(links[linked]));
        }
      },
      [&] {
        // Recorded but not counted: the pairs go.
        for (size_t k = linked; k < to; ++k) {
          if (made[k]) pairs.remove_pair(links[k].owner, child_id(links[k]));
          made[k] = 0;
        }
      });
}

// QueryMap::link_children, for either kind of link.
template <class Link>
void link_all(const std::vector<Link>& links) {
  if (links.empty()) return;
  reach::Scope scope;
  // Only the pairs this call made are taken back on failure: a link whose
  // pair was recorded already (an object added again) is not this call's.
  std::vector<char> made(links.size(), 0);
  size_t linked = 0;
  oom::undo_on_failure(
      [&] {
        while (linked < links.size()) {
          // A run of links into one relation (a bulk load's owners of one
          // attribute) is recorded and counted under one hold of the
          // relation and the counts.
          const Link& first = links[linked];
          if (!has_record(first)) {
            ++linked;
            continue;
          }
          size_t end = linked + 1;
          while (end < links.size() && same_target(links[end], first) && has_record(links[end])) ++end;
          const RunTarget target = target_of(first);
          // The relation before the counts, as everywhere.
          auto pairs = target.relation->write();
          auto counts = target.nested->reach_counts->write();
          if (end - linked == 1) {
            made[linked] = link_held(*pairs, *counts, child_link(first));
            ++linked;
          } else {
            link_run(*pairs, *counts, target, links, linked, end, made);
          }
        }
        if (scope.outermost()) reach::settle();
      },
      [&] {
        while (linked > 0) {
          --linked;
          if (made[linked]) QueryMap::unlink_child(child_link(links[linked]));
        }
        if (scope.outermost()) reach::settle();
      });
}

// Drops the links queued from `from` on (nothing allocates).
void drop_links_from(ChildLinks& links, size_t from) {
  links.erase(links.begin() + static_cast<std::ptrdiff_t>(from), links.end());
}

bool is_exact_kind(const PyValue& v) {
  switch (v.kind()) {
    case CastKind::Ind:
    case CastKind::Unknown:
      return true;
    case CastKind::Str:
      return v.as_str()->empty();
    default:
      return false;
  }
}

}  // namespace

// ------------------------------------------------------------ construction

std::unique_ptr<QueryMap> QueryMap::make(const IndexLink& parent) {
  std::unique_ptr<QueryMap> map(new QueryMap());
  map->relation = std::make_shared<RwLock<M2MU32>>();
  map->parent = parent;
  if (auto owner = parent.lock()) {
    map->items = owner->items;
    map->rank_locks(owner->depth);
  } else {
    map->items = std::make_shared<RwLock<ItemTable>>();
    map->rank_locks(0);
    map->items->set_rank(lock_rank::index_rank(0, lock_rank::kItemTable));
  }
  return map;
}

void QueryMap::rank_locks(uint32_t depth) {
  depth_ = depth;
  if constexpr (!lock_rank::kEnabled) return;
  const uint32_t rank = lock_rank::index_rank(depth, lock_rank::kStructures);
  exact.set_rank(rank);
  positional.set_rank(rank);
  numerical.set_rank(rank);
  boolean.set_rank(rank);
  masked_to_owner.set_rank(rank);
  masked.set_rank(rank);
  relation->set_rank(lock_rank::index_rank(depth, lock_rank::kRelation));
}

QueryMap::~QueryMap() {
  // The masked ids of container elements belong to this map alone: they go
  // back to the allocator with it, highest first, so that the next ones
  // handed out (the last given back first) ascend, as bitmaps take them best.
  if (masked.is_poisoned()) return;
  auto ids = masked.read();
  constexpr size_t kBatch = 1024;
  uint32_t batch[kBatch];
  size_t count = 0;
  ids->for_each_descending([&](uint32_t masked_id) {
    batch[count++] = masked_id;
    if (count == kBatch) free_ids(std::span<const uint32_t>(batch, std::exchange(count, 0)));
  });
  free_ids(std::span<const uint32_t>(batch, count));
}

std::shared_ptr<IndexAPI> QueryMap::nested() const {
  const std::shared_ptr<IndexAPI> owner = parent.lock();
  return owner ? owner->reach() : nullptr;
}

std::shared_ptr<IndexAPI> QueryMap::nested_if_any() const {
  const std::shared_ptr<IndexAPI> owner = parent.lock();
  return owner ? owner->reach_if_any() : nullptr;
}

// ------------------------------------------------------------ insertion

void QueryMap::insert(const PyValue& value, uint32_t id, BulkQueryMapAdder* writer, ChildLinks& links) {
  Number number;
  switch (value.kind()) {
    case CastKind::Int:
    case CastKind::Float:
      if (writer != nullptr) {
        writer->push_number(*number_of(value, number), id);
      } else {
        insert_num_ordered(*number_of(value, number), id);
      }
      break;
    case CastKind::Str: {
      const std::string_view s = value.as_str()->view();
      if (s.empty()) {
        // "" has no position: equality finds it here
        if (writer != nullptr) {
          writer->push_exact(value, id);
        } else {
          insert_exact(value, id);
        }
      } else if (writer != nullptr) {
        writer->push_str(s, id);
      } else {
        insert_str(s, id);
      }
      break;
    }
    case CastKind::Bool:
      if (writer != nullptr) {
        writer->push_bool(*value.as_bool(), id);
      } else {
        insert_bool(*value.as_bool(), id);
      }
      break;
    case CastKind::Iterable:
      insert_iterable(value.cast, id, writer, links);
      break;
    case CastKind::Ind: {
      if (writer != nullptr) {
        writer->make_room_for_link();
        writer->push_exact(value, id);
        writer->queue_link(id, *value.as_indexable());
        break;
      }
      // The link is made and given room first: once the value is recorded,
      // queuing it must not fail.
      ChildLink link{nested(), *value.as_indexable(), id, relation};
      make_room_for_one(links);
      insert_exact(value, id);
      if (link.nested) links.push_back(std::move(link));
      break;
    }
    case CastKind::Unknown:
      if (writer != nullptr) {
        writer->push_exact(value, id);
      } else {
        insert_exact(value, id);
      }
      break;
  }
}

void QueryMap::insert_num_ordered(const Number& number, uint32_t id) { numerical.write()->insert(NumKey::of(number), id); }

void QueryMap::insert_str(std::string_view bytes, uint32_t id) {
  if (bytes.empty()) return;
  positional.write()->insert(bytes, id);
}

void QueryMap::insert_bool(bool value, uint32_t id) { boolean.write()->add(id, value); }

void QueryMap::insert_exact(const PyValue& value, uint32_t id) {
  auto shard = exact.get_shard(value.hash());
  auto it = shard->find(value);
  if (it != shard->end()) {
    it->second.add(id);
  } else {
    oom::try_emplace_or_fail(*shard, value, HybridSet::with_id(id));
  }
}

void QueryMap::insert_exact_many(std::span<const QueuedExact> queued) {
  if (queued.empty()) return;
  // By hash (its high half: equal values have equal hashes), each value's
  // ids in their order: one look-up of the entry for all of them.
  std::vector<std::pair<uint64_t, uint32_t>> order, scratch;
  order.reserve(queued.size());
  for (size_t k = 0; k < queued.size(); ++k) order.emplace_back(queued[k].hash >> 32, static_cast<uint32_t>(k));
  radix_sort_by_key(order, scratch);
  std::vector<uint32_t> ids;
  // The sorted order visits the queue out of its order: each entry is asked
  // for a few ahead of use.
  constexpr size_t kAhead = 16;
  for (size_t from = 0; from < order.size();) {
    size_t to = from + 1;
    while (to < order.size() && order[to].first == order[from].first) ++to;
    const QueuedExact& head = queued[order[from].second];
    const PyValue& value = *head.value;
    ids.clear();
    for (size_t k = from; k < to; ++k) {
      if (k + kAhead < order.size()) __builtin_prefetch(&queued[order[k + kAhead].second]);
      const QueuedExact& q = queued[order[k].second];
      if (q.hash == head.hash && (q.by_hash ? head.by_hash : *q.value == value)) {
        ids.push_back(q.id);
      } else {
        insert_exact(*q.value, q.id);  // another value under the same half-hash
      }
    }
    {
      auto shard = exact.get_shard(head.hash);
      auto it = shard->find(value);
      if (it == shard->end()) {
        it = oom::try_emplace_or_fail(*shard, value, HybridSet::with_id(ids.front())).first;
        it->second.add_many(std::span<const uint32_t>(ids).subspan(1));
      } else {
        it->second.add_many(ids);
      }
    }
    from = to;
  }
}

void QueryMap::insert_iterable(const CastValue& container, uint32_t owner, BulkQueryMapAdder* writer,
                               ChildLinks& links) {
  const IterableValue& iterable = *container.as_iterable();
  const std::span<const PyValue> elements = iterable.elements();
  if (elements.empty()) return;
  // Every element is recorded under its owner before any is inserted, so
  // that removing the owner finds whatever was inserted. Without a writer a
  // failure takes the elements of this container out again here; with one,
  // the bulk caller removes the owner's values once the writers are flushed
  // (removing an element that was never inserted changes nothing).
  MaskedIds ids;
  if (!record_elements(owner, container, ids)) return;
  const size_t links_before = links.size();
  size_t inserted = 0;
  auto work = [&] {
    for (; inserted < elements.size(); ++inserted) insert(elements[inserted], ids[inserted], writer, links);
  };
  if (writer != nullptr) return work();
  oom::undo_on_failure(work, [&] {
    // An element's insertion changes nothing when it fails.
    for (size_t k = 0; k < inserted; ++k) remove_unlinked(elements[k], ids[k]);
    drop_links_from(links, links_before);
    unrecord_elements(owner, ids);
  });
}

bool QueryMap::record_elements(uint32_t owner, const CastValue& container, MaskedIds& ids) {
  const size_t count = container.as_iterable()->elements().size();
  ids.resize(count);
  allocate_ids(count, ids.data());
  size_t masked_count = 0;
  bool entered = false;
  oom::undo_on_failure(
      [&] {
        {
          auto owners = masked_to_owner.write();
          if (const OwnedElements* recorded = owners->elements_of(owner)) {
            // An object added again holds the value it was indexed with
            // (every assignment re-indexes it under the same lock): its
            // elements are in.
            if (recorded->container().as_iterable() == container.as_iterable()) return;
            throw Panic("container elements recorded twice for one owner");
          }
          owners->add(OwnedElements(owner, container, ids));
          entered = true;
        }
        auto bits = masked.write();
        for (; masked_count < count; ++masked_count) bits->add(ids[masked_count]);
      },
      [&] {
        if (masked_count != 0) {
          auto bits = masked.write();
          for (size_t k = 0; k < masked_count; ++k) bits->remove(ids[k]);
        }
        if (entered) masked_to_owner.write()->take(owner);
        free_ids(ids);
        ids.clear();
      });
  if (entered) return true;
  free_ids(ids);
  ids.clear();
  return false;
}

void QueryMap::record_containers(std::span<const uint32_t> owners, std::span<const CastValue* const> containers,
                                 std::span<const uint32_t> counts, std::vector<uint32_t>& ids,
                                 std::vector<char>& recorded) {
  size_t total = 0;
  for (const uint32_t count : counts) total += count;
  ids.resize(total);
  recorded.assign(containers.size(), 0);
  allocate_ids(total, ids.data());
  // Given back highest first (~QueryMap), reused ids come out ascending.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  // Ids recorded for nobody (an owner with its elements recorded already)
  // go back at the end: [from, to) of `ids`.
  std::vector<std::pair<size_t, size_t>> unused;
  const auto give_back_unused = [&] {
    for (const auto& [from, to] : unused) free_ids(std::span<const uint32_t>(ids.data() + from, to - from));
  };
  size_t at = 0;  // the elements of the owners before `at` are recorded
  bool owners_done = false;
  oom::undo_on_failure(
      [&] {
        {
          auto held = masked_to_owner.write();
          // The values and their boxes were read a while ago: each value's
          // line is asked for ahead of use, and the box it points to (read
          // from that line, which has arrived by then) half as far ahead.
          // Empty containers are not looked at again.
          constexpr size_t kValueAhead = 16, kPayloadAhead = 8;
          for (size_t k = 0; k < containers.size(); ++k) {
            if (k + kValueAhead < containers.size() && counts[k + kValueAhead] != 0)
              __builtin_prefetch(containers[k + kValueAhead]);
            if (k + kPayloadAhead < containers.size() && counts[k + kPayloadAhead] != 0)
              containers[k + kPayloadAhead]->prefetch_payload();
            const size_t count = counts[k];
            if (count != 0) {
              const CastValue& container = *containers[k];
              if (const OwnedElements* before = held->elements_of(owners[k])) {
                // An object added again holds the value it was indexed with
                // (every assignment re-indexes it under the same lock).
                if (before->container().as_iterable() != container.as_iterable())
                  throw Panic("container elements recorded twice for one owner");
                unused.emplace_back(at, at + count);
              } else {
                held->add(OwnedElements(owners[k], container, std::span<const uint32_t>(ids.data() + at, count)));
                recorded[k] = 1;
              }
            }
            at += count;
          }
        }
        owners_done = true;
        auto bits = masked.write();
        size_t from = 0;
        for (size_t k = 0; k < containers.size(); ++k) {
          if (recorded[k]) bits->add_many(std::span<const uint32_t>(ids.data() + from, counts[k]));
          from += counts[k];
        }
      },
      [&] {
        // The owners recorded stay so: the bulk caller takes them out again
        // with their values. The ids of the others go back.
        if (!owners_done) free_ids(std::span<const uint32_t>(ids).subspan(at));
        give_back_unused();
      });
  give_back_unused();
}

void QueryMap::unrecord_elements(uint32_t owner, const MaskedIds& ids) {
  {
    auto bits = masked.write();
    for (uint32_t id : ids) bits->remove(id);
  }
  masked_to_owner.write()->take(owner);
  free_ids(ids);
}

void QueryMap::remove_unlinked(const PyValue& value, uint32_t id) {
  ChildLinks ignored;
  remove_id(value, id, ignored);
  if (is_exact_kind(value)) drop_empty_exact(value);
}

void QueryMap::link_children(const ChildLinks& links) { link_all(links); }

void QueryMap::link_children(const HeldLinks& links) { link_all(links); }

void QueryMap::unlink_children(const ChildLinks& unlinks) {
  if (unlinks.empty()) return;
  reach::Scope scope;
  std::vector<char> made(unlinks.size(), 0);
  size_t unlinked = 0;
  oom::undo_on_failure(
      [&] {
        for (; unlinked < unlinks.size(); ++unlinked) made[unlinked] = unlink_child(unlinks[unlinked]);
        if (scope.outermost()) reach::settle();
      },
      [&] {
        while (unlinked > 0) {
          --unlinked;
          if (made[unlinked]) link_child(unlinks[unlinked]);
        }
        if (scope.outermost()) reach::settle();
      });
}

bool QueryMap::link_child(const ChildLink& link) {
  if (!link.value.record) return false;
  // The relation before the counts: two guards made as arguments of one call
  // would be taken in whatever order the compiler picks.
  auto pairs = link.relation->write();
  auto counts = link.nested->reach_counts->write();
  return link_held(*pairs, *counts, link);
}

// ------------------------------------------------------------ removal

void QueryMap::remove_id(const PyValue& value, uint32_t id, ChildLinks& unlinks) {
  Number number;
  switch (value.kind()) {
    case CastKind::Int:
    case CastKind::Float:
      remove_num_ordered(*number_of(value, number), id);
      break;
    case CastKind::Str: {
      const std::string_view s = value.as_str()->view();
      if (s.empty()) {
        remove_exact(value, id);
      } else {
        positional.write()->remove(s, id);
      }
      break;
    }
    case CastKind::Bool:
      boolean.write()->remove(id, *value.as_bool());
      break;
    case CastKind::Iterable:
      remove_iterable(id, unlinks);
      break;
    case CastKind::Ind: {
      std::shared_ptr<IndexAPI> inner = nested_if_any();
      if (inner) make_room_for_one(unlinks);
      remove_exact(value, id);
      if (inner) unlinks.push_back(ChildLink{std::move(inner), *value.as_indexable(), id, relation});
      break;
    }
    case CastKind::Unknown:
      remove_exact(value, id);
      break;
  }
}

void QueryMap::remove_exact(const PyValue& value, uint32_t id) {
  auto held = exact.existing_shard(value.hash());
  if (!held) return;
  auto& shard = *held;
  auto it = shard->find(value);
  if (it != shard->end() && it->second.state() != HybridSet::State::Empty) it->second.remove(id);
}

void QueryMap::drop_empty_exact(const PyValue& value) {
  auto held = exact.existing_shard(value.hash());
  if (!held) return;
  auto& shard = *held;
  auto it = shard->find(value);
  if (it != shard->end() && (it->second.state() == HybridSet::State::Empty || it->second.is_empty())) shard->erase(it);
}

bool QueryMap::replace_number(const PyValue& old, const PyValue& value, uint32_t id) {
  Number a, b;
  const Number* from = number_of(old, a);
  const Number* to = number_of(value, b);
  if (from == nullptr || to == nullptr) return false;
  return numerical.write()->replace(NumKey::of(*from), NumKey::of(*to), id);
}

bool QueryMap::replace_str(const PyValue& old, const PyValue& value, uint32_t id) {
  const auto from = old.as_str();
  const auto to = value.as_str();
  // The empty string lives in the exact map, not in the positional index.
  if (!from || !to || from->empty() || to->empty() || from->size() != to->size()) return false;
  return positional.write()->replace(from->view(), to->view(), id);
}

void QueryMap::remove_num_ordered(const Number& number, uint32_t id) { numerical.write()->remove(NumKey::of(number), id); }

void QueryMap::remove_iterable(uint32_t owner, ChildLinks& unlinks) {
  // A failure puts the elements back, and their records (the owner's object
  // is locked by the caller, so nobody else changes them meanwhile).
  std::optional<OwnedElements> taken = masked_to_owner.write()->take(owner);
  if (!taken) return;
  OwnedElements& record = *taken;
  const size_t count = record.size();
  const size_t unlinks_before = unlinks.size();
  size_t unmasked = 0, removed = 0;
  oom::undo_on_failure(
      [&] {
        {
          auto ids = masked.write();
          for (; unmasked < count; ++unmasked) ids->remove(record.masked_id(unmasked));
        }
        // No masked lock is held here: an element may itself be a container.
        for (; removed < count; ++removed) remove_id(record.element(removed), record.masked_id(removed), unlinks);
      },
      [&] {
        // The children of removed elements were only queued, not unlinked.
        drop_links_from(unlinks, unlinks_before);
        ChildLinks still_linked;
        for (size_t k = 0; k < removed; ++k) insert(record.element(k), record.masked_id(k), nullptr, still_linked);
        {
          auto ids = masked.write();
          for (size_t k = 0; k < unmasked; ++k) ids->add(record.masked_id(k));
        }
        // Inside the undo's Completion: this cannot fail.
        masked_to_owner.write()->add(std::move(record));
      });
  for (size_t k = 0; k < count; ++k) {
    if (is_exact_kind(record.element(k))) drop_empty_exact(record.element(k));
  }
  free_ids(record.masked_ids());
}

bool QueryMap::unlink_child(const ChildLink& link) {
  if (!link.value.record) return false;
  const uint32_t child = link.value.record->id;
  reach::make_room();
  if (!link.relation->write()->remove_pair(link.owner, child)) return false;
  // Uncounting allocates nothing. A child left with pairs may be part of
  // a cycle that nothing reaches any more: enough of them call a sweep.
  bool sweep_due = false;
  if (link.nested->uncount_pair(child, sweep_due)) {
    reach::queue(link.nested, link.value);
  } else if (sweep_due) {
    reach::queue(link.nested, StoredIndexable{});
  }
  return true;
}

void QueryMap::compact() noexcept {
  numerical.write()->compact();
  boolean.write()->compact();
  masked.write()->compact();
  masked_to_owner.write()->compact();
  relation->write()->shrink_to_fit();
}

bool QueryMap::holds_nothing() const {
  if (exact.entry_count() != 0) return false;
  if (!masked.read()->is_empty()) return false;
  {
    auto b = boolean.read();
    if (!b->true_ids().is_empty() || !b->false_ids().is_empty()) return false;
  }
  {
    if (!numerical.read()->is_empty()) return false;
  }
  return positional.read()->find_nonempty().is_empty();
}

size_t QueryMap::drop_weight() const {
  size_t weight = exact.entry_count();
  if (!masked.is_poisoned()) weight += masked.read()->cardinality();
  if (!relation->is_poisoned()) weight += relation->read()->pair_count();
  return weight;
}

void QueryMap::unmask_ids(Bitmap& ids) const {
  Bitmap found;
  {
    auto m = masked.read();
    if (m->is_empty()) return;
    found = Bitmap::and_(ids, *m);
  }
  if (found.is_empty()) return;
  ids.andnot_inplace(found);
  Bitmap owners;
  // Owners are added to the result in batches of this many.
  constexpr size_t kOwnerBatch = 1024;
  uint32_t buffer[kOwnerBatch];
  size_t count = 0;
  {
    auto map = masked_to_owner.read();
    for (uint32_t masked_id : found) {
      const uint32_t owner = map->owner_of(masked_id);
      if (owner == IdTable::kNone) continue;
      buffer[count++] = owner;
      if (count == kOwnerBatch) {
        owners.add_many(std::span<const uint32_t>(buffer, count));
        count = 0;
      }
    }
  }
  owners.add_many(std::span<const uint32_t>(buffer, count));
  ids.or_inplace(owners);
}

Bitmap QueryMap::get_parent_from_ids(const Bitmap& ids) const {
  if (ids.is_empty()) return Bitmap();
  Bitmap owners = relation->read()->owners_of_ids(ids);
  unmask_ids(owners);
  return owners;
}

// ------------------------------------------------------------ narrowing

void QueryMap::keep_only(const Bitmap& keep) {
  // Extend `keep` with the masked ids whose owner chain is kept, so that the
  // elements of kept objects' containers survive; drop the other masked ids.
  Bitmap kept = keep;
  std::vector<uint32_t> dropped_elements;
  {
    auto owners = masked_to_owner.write();
    auto ids = masked.write();
    if (!ids->is_empty()) {
      Bitmap kept_masked;
      bool grew = true;
      while (grew) {
        grew = false;
        for (uint32_t masked_id : *ids) {
          if (kept_masked.contains(masked_id)) continue;
          const uint32_t owner = owners->owner_of(masked_id);
          if (owner != IdTable::kNone && kept.contains(owner)) {
            kept_masked.add(masked_id);
            kept.add(masked_id);
            grew = true;
          }
        }
      }
      // A masked id is kept exactly when its owner is: the records of the
      // owners that leave take their elements' ids with them.
      owners->retain_owners(kept, dropped_elements);
      ids->and_inplace(kept_masked);
    }
  }
  // A value no kept id holds any more leaves the map: its key holds the
  // Python object (an opaque value, a child) and would keep it alive for as
  // long as the index. Erasing allocates nothing; the key's references are
  // released through the deferred queue (this runs without the GIL, or under
  // the caller's DeferScope), so no Python code runs under the shard lock.
  exact.for_each_shard_mut([&](ExactMap::Map& shard) {
    for (auto it = shard.begin(); it != shard.end();) {
      HybridSet& ids = it->second;
      if (ids.state() != HybridSet::State::Empty) ids.retain_in(kept);
      if (ids.state() == HybridSet::State::Empty || ids.is_empty()) {
        shard.erase(it++);
      } else {
        ++it;
      }
    }
  });
  positional.write()->retain_in(kept);
  numerical.write()->retain_in(kept);
  boolean.write()->retain_in(kept);
  if (std::shared_ptr<IndexAPI> inner = nested_if_any()) {
    // The pairs of owners that leave go with them: a dropped element's
    // masked id is freed below and a dropped object's id is freed with the
    // object, and either may come back as the id of an unrelated object or
    // element, which a pair left behind would make an owner of the child.
    std::vector<uint32_t> unpaired;
    auto pairs = relation->write();
    pairs->for_each_pair([&](uint32_t owner, uint32_t child) {
      if (!kept.contains(owner)) unpaired.push_back(child);
    });
    pairs->retain_owners(kept);
    pairs.unlock();
    // A child left without pairs is found unreachable by the caller's sweep.
    bool sweep_due = false;
    for (uint32_t child : unpaired) inner->uncount_pair(child, sweep_due);
  }
  // The masked ids of dropped objects are no longer recorded anywhere.
  free_ids(dropped_elements);
}

// ------------------------------------------------------------ merging

void QueryMap::union_with(const QueryMap& other, ChildLinks& children) {
  if (this == &other) return;
  // The elements of `other`'s containers sit under masked ids that `other`
  // owns and frees when it re-indexes their owners; sharing them would hand
  // one id out twice. The structure unions below bring them along, so they
  // are taken out again and the elements re-inserted under ids of this map.
  // Owners whose elements this map holds already (objects of both) keep those.
  std::vector<std::pair<uint32_t, PyValue>> their_elements;
  std::vector<std::pair<uint32_t, CastValue>> taken;
  {
    auto theirs = other.masked_to_owner.read();
    auto mine = masked_to_owner.read();
    theirs->for_each([&](uint32_t owner, const OwnedElements& record) {
      for (size_t k = 0; k < record.size(); ++k) their_elements.emplace_back(record.masked_id(k), record.element(k));
      if (theirs->is_element(owner) || mine->elements_of(owner) != nullptr) return;
      taken.emplace_back(owner, record.container());
    });
  }
  exact.for_each_shard_mut([&](ExactMap::Map& shard) {
    for (auto& entry : shard) {
      if (std::optional<HybridSet> theirs = other.exact.get(entry.first)) entry.second.union_with(std::move(*theirs));
    }
  });
  other.exact.for_each_shard([&](const ExactMap::Map& shard) {
    for (const auto& entry : shard) {
      auto mine = exact.get_shard(entry.first.hash());
      if (mine->find(entry.first) == mine->end()) oom::try_emplace_or_fail(*mine, entry.first, entry.second.clone());
    }
  });
  {
    auto theirs = other.positional.read();
    positional.write()->union_with(*theirs);
  }
  {
    auto theirs = other.numerical.read();
    numerical.write()->union_with(*theirs);
  }
  {
    auto theirs = other.boolean.read();
    boolean.write()->union_with(*theirs);
  }
  ChildLinks ignored;
  for (const auto& [masked_id, value] : their_elements) {
    if (value.kind() == CastKind::Iterable) continue;  // its elements are entries of their own
    remove_id(value, masked_id, ignored);
    if (is_exact_kind(value)) drop_empty_exact(value);
  }
  // A failure from here on leaves elements recorded under their owners (an
  // object only `other` held): the union's undo removes those objects.
  for (const auto& [owner, container] : taken) insert_iterable(container, owner, nullptr, children);
  // The children of `other`'s owners are paired here too (the caller links
  // them): the elements just given ids of this map above, and those its
  // objects hold directly.
  Bitmap their_masked;
  {
    auto ids = other.masked.read();
    their_masked = *ids;
  }
  const std::shared_ptr<IndexAPI> reach = nested();
  if (reach) {
    other.exact.for_each_shard([&](const ExactMap::Map& shard) {
      for (const auto& [value, owners] : shard) {
        const StoredIndexable* child = value.as_indexable();
        if (child == nullptr) continue;
        for (uint32_t owner : owners.to_bitmap()) {
          if (their_masked.contains(owner)) continue;
          make_room_for_one(children);
          children.push_back(ChildLink{reach, *child, owner, relation});
        }
      }
    });
  }
}

// ------------------------------------------------------------ bulk writer

BulkQueryMapAdder::BulkQueryMapAdder(QueryMap& map, size_t expected)
    : map_(map),
      positional_(map.positional.write()),
      numerical_(map.numerical.write()),
      boolean_(map.boolean.write()),
      expected_(expected) {}

void BulkQueryMapAdder::land(size_t exact_run) {
  // A landing that may leave exact values queued may leave the numbers'
  // point pairs held back too (NumericalBitmap::flush_slices).
  if (exact_run == 0) {
    numerical_->flush_all();
  } else {
    numerical_->flush_slices();
  }
  boolean_->flush();
  positional_->flush_all();
  // Landing twice is harmless: each value's ids go in as a union.
  if (exact_.size() >= exact_run) {
    map_.insert_exact_many(exact_);
    std::vector<QueryMap::QueuedExact>().swap(exact_);
  }
  flushed_ = exact_.empty() && numerical_->held_points() == 0;
}

void BulkQueryMapAdder::release() {
  positional_.unlock();
  numerical_.unlock();
  boolean_.unlock();
}

void BulkQueryMapAdder::make_room_for_link() {
  // A map without a parent (a placeholder) links nothing, as insert().
  if (reach_ == Reach::Unknown) reach_ = map_.nested() ? Reach::Yes : Reach::No;
  if (links_.size() == links_.capacity()) links_.reserve(std::max<size_t>(16, links_.capacity() * 2));
}

BulkQueryMapAdder::~BulkQueryMapAdder() {
  if (flushed_) return;
  // A destructor cannot report a failure, and every pushed id must land: the
  // flushes complete on the emergency reserve if memory runs short.
  oom::Completion completing;
  land();
}

}  // namespace qm
