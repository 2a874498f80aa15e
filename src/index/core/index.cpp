#include "index/core/index.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "binding/gil.h"
#include "binding/locking.h"
#include "index/core/bulk_columns.h"
#include "index/core/bulk_undo.h"
#include "util/engine_gate.h"
#include "util/oom.h"
#include "util/publish_once.h"
#include "util/side_by_side.h"

namespace qm {

// ------------------------------------------------------------ busy objects

namespace {
thread_local absl::InlinedVector<BusyObject::Entry*, 16> busy_objects;
}

BusyObject::BusyObject(uint32_t id, const AttributeMap* attributes, MembershipList* list)
    : entry_{id, attributes, list} {
  busy_objects.push_back(&entry_);
}
BusyObject::~BusyObject() { busy_objects.pop_back(); }

void BusyObject::assign(uint32_t attribute, const PyValue* value) {
  entry_.attribute = attribute;
  entry_.value = value;
}

void BusyObject::undoing() { entry_.undoing = true; }

void BusyObject::reverted(const IndexAPI* index) { left(entry_, index); }

absl::InlinedVector<std::shared_ptr<IndexAPI>, 2> BusyObject::take_holding_new() {
  return std::exchange(entry_.holds_new, {});
}

BusyObject::Entry* BusyObject::find(uint32_t id) {
  // Outermost first: the mark that holds the object (and an assignment's
  // value); calls it makes mark it again with the same map.
  for (Entry* entry : busy_objects)
    if (entry->id == id) return entry;
  return nullptr;
}

HeldValues BusyObject::values_for(const Entry& entry, const IndexAPI* index) {
  HeldValues values{entry.attributes};
  if (entry.value == nullptr) return values;
  if (entry.undoing && std::none_of(entry.holds_new.begin(), entry.holds_new.end(),
                                    [&](const std::shared_ptr<IndexAPI>& held) { return held.get() == index; }))
    return values;
  values.attribute = entry.attribute;
  values.value = entry.value;
  return values;
}

MembershipList* BusyObject::list_of(const Entry& entry) {
  // Another mark of the same object may hold the list.
  for (const Entry* other : busy_objects)
    if (other->id == entry.id && other->list != nullptr) return other->list;
  return nullptr;
}

void BusyObject::entered(Entry& entry, const std::shared_ptr<IndexAPI>& index) {
  // Room was made by the caller (reserve), so this cannot fail.
  if (entry.value != nullptr && !entry.undoing) entry.holds_new.push_back(index);
}

void BusyObject::left(Entry& entry, const IndexAPI* index) {
  auto& held = entry.holds_new;
  held.erase(std::remove_if(held.begin(), held.end(),
                            [&](const std::shared_ptr<IndexAPI>& entered) { return entered.get() == index; }),
             held.end());
}

NestingLock lock_nesting() {
  lock_rank::check(lock_rank::kNesting);
  static auto* nesting = new std::recursive_mutex();
  NestingLock held;
  held.lock_ = std::unique_lock<std::recursive_mutex>(*nesting);
  lock_rank::nesting_taken();
  return held;
}

NestingLock& NestingLock::operator=(NestingLock&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void NestingLock::unlock() {
  if (!lock_.owns_lock()) return;
  lock_rank::nesting_released();
  lock_.unlock();
}

bool may_nest(const AttributeMap& map) {
  for (const auto& [attribute, value] : map)
    if (may_nest(value)) return true;
  return false;
}

// ------------------------------------------------------------ IndexAPI

namespace {
// A bulk load of at least this many objects ends with Bitmap::compact over
// the index's bitmaps (cheaper than the load itself from there on).
constexpr size_t kCompactedBatch = 1024;
// The fewest values a bulk load writes between two landings.
constexpr size_t kMinChunkValues = size_t{1} << 18;
}  // namespace

IndexAPI::~IndexAPI() {
  // Only where a Python holder drops it: a call in progress (no GIL) may be
  // anywhere, helpers included.
  if (!query_maps || query_maps.use_count() != 1 || !py::gil_held() || py::DeferScope::active()) return;
  try {
    free_side_by_side();
  } catch (...) {
    // What is left goes the ordinary way.
  }
}

void IndexAPI::free_side_by_side() {
  // Freeing 1,000,000 objects' tables takes a good part of a second, most of
  // it cache misses (each slot's handle and record, each map's bitmaps and
  // element records): the item table, each map and the reach go as tasks of
  // their own. The tables are this index's alone: no view shares the maps
  // (checked by the caller), and the item table is shared only by the maps.
  constexpr size_t kFreedSideBySide = 65536;  // objects
  ItemTable doomed_items;
  std::vector<std::unique_ptr<QueryMap>> doomed_maps;
  {
    auto maps = query_maps->write();
    if (!items || items.use_count() != static_cast<long>(1 + maps->size())) return;
    auto table = items->write();
    if (table->held() < kFreedSideBySide) return;
    doomed_maps.reserve(maps->size());
    table->swap(doomed_items);
    for (auto& [attribute, map] : *maps) doomed_maps.push_back(std::move(map));
    maps->clear();
  }
  // The dearest maps first, so that no thread is left with a long one at
  // the end (the item table, which this thread drops first, is one).
  std::vector<std::pair<size_t, size_t>> order;  // (weight, map)
  order.reserve(doomed_maps.size());
  for (size_t k = 0; k < doomed_maps.size(); ++k) order.emplace_back(doomed_maps[k]->drop_weight(), k);
  std::sort(order.begin(), order.end(), std::greater<>());
  std::shared_ptr<IndexAPI> doomed_reach = std::move(reach_);
  // The item table goes on this thread, which holds the GIL: the objects'
  // references are dropped at once rather than deferred.
  const auto free_one = [&](size_t k) {
    if (k < order.size()) {
      doomed_maps[order[k].second].reset();
    } else {
      doomed_reach.reset();
    }
  };
  SideBySide run;  // after what its tasks use: stops them first on failure
  run.start(doomed_maps.size() + 1, side_by_side_threads(), free_one);
  ItemTable().swap(doomed_items);
  run.finish();
}

const std::shared_ptr<IndexAPI>& IndexAPI::no_index() {
  static std::atomic<std::shared_ptr<IndexAPI>*> cell{nullptr};
  return publish_once(cell, [] { return std::make_shared<IndexAPI>(); });
}

IndexAPI::IndexAPI(IndexLink parent_link)
    : query_maps(std::make_shared<RwLock<QueryMapTable>>()),
      items(std::make_shared<RwLock<ItemTable>>()),
      allowed(std::make_shared<RwLock<Bitmap>>()),
      parent(std::move(parent_link)) {
  if (const std::shared_ptr<IndexAPI> outer = parent.lock()) depth = outer->depth + 1;
  rank_locks(depth);
}

void IndexAPI::rank_locks(uint32_t nesting_depth) {
  depth = nesting_depth;
  using namespace lock_rank;
  query_maps->set_rank(index_rank(depth, kAttributeTable));
  allowed->set_rank(index_rank(depth, kMemberSet));
  items->set_rank(index_rank(depth, kItemTable));
  if (reach_counts) reach_counts->set_rank(index_rank(depth, kReachCounts));
}

std::shared_ptr<IndexAPI> IndexAPI::reach() const {
  if (is_reach()) return std::const_pointer_cast<IndexAPI>(shared_from_this());
  std::call_once(reach_once_, [&] {
    auto made = std::make_shared<IndexAPI>(std::const_pointer_cast<IndexAPI>(shared_from_this()));
    made->reach_counts = std::make_unique<RwLock<ReachCounts>>();
    made->rank_locks(depth + 1);
    reach_ = std::move(made);
    reach_ready_.store(true, std::memory_order_release);
  });
  return reach_;
}

std::shared_ptr<IndexAPI> IndexAPI::reach_if_any() const {
  if (is_reach()) return std::const_pointer_cast<IndexAPI>(shared_from_this());
  return reach_ready_.load(std::memory_order_acquire) ? reach_ : nullptr;
}

bool IndexAPI::count_pair_in(ReachCounts& counts, uint32_t child) {
  auto [it, fresh] = oom::try_emplace_or_fail(counts.pairs, child, 0u);
  ++counts.total;
  return ++it->second == 1;
}

bool IndexAPI::uncount_pair(uint32_t child, bool& sweep_due) const {
  auto counts = reach_counts->write();
  const auto it = counts->pairs.find(child);
  if (it == counts->pairs.end()) panic("a pair left that was never counted");
  --counts->total;
  if (--it->second != 0) {
    ++counts->suspects;
    sweep_due = counts->sweep_due();
    return false;
  }
  counts->pairs.erase(it);
  sweep_due = false;
  return true;
}

namespace {

// An object's membership list and attribute map, held together, with the
// nesting lock taken first whenever a value of the object may nest (looked at
// again under the map: such a value may have been assigned in between, and
// then everything is let go to take the nesting lock first).
struct HeldObject {
  NestingLock nesting;
  MembershipLock::Guard list;
  AttributeLock::Guard attributes;
};

HeldObject hold_object(const Indexable& record) {
  NestingLock nesting;
  if (may_nest(*record.attributes.lock(kCannotReadIndexable))) nesting = lock_nesting();
  for (;;) {
    auto list = record.indexes.lock();
    auto attributes = record.attributes.lock(kCannotReadIndexable);
    if (!nesting.owns_lock() && may_nest(*attributes)) {
      attributes.unlock();
      list.unlock();
      nesting = lock_nesting();
      continue;
    }
    return HeldObject{std::move(nesting), std::move(list), std::move(attributes)};
  }
}

}  // namespace

void IndexAPI::add_one(IndexLink self_link, StoredItem item) const {
  const IndexableRef record = item.indexable;
  HeldObject held = hold_object(*record);
  // Registered while the map is held: a removal of the object from this
  // index (which holds both) comes wholly before or wholly after.
  register_in_list<IndexAPI>(*held.list, self_link, no_index());
  if (!held.nesting.owns_lock()) {
    held.list.unlock();
    add_object(std::move(self_link), record->id, std::move(item), std::move(held.attributes));
    return;
  }
  // The object may reach itself through its values and then joins this
  // index's reach: the list stays held for that registration (a thread that
  // holds the list waits for the map, which this thread holds).
  add_object(std::move(self_link), record->id, std::move(item), std::move(held.attributes), &*held.list);
}

bool IndexAPI::remove_one(IndexLink self_link, const Indexable& record) const {
  // The object's list and map are held throughout, as by an assignment and
  // an add of it: the removal comes wholly before or after either.
  HeldObject held = hold_object(record);
  if (!remove_object(std::move(self_link), record.id, *held.attributes, &*held.list)) return false;
  // Later assignments skip this index: its entries leave the list (without
  // allocating; a later add registers it again).
  MembershipList& entries = *held.list;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [this](const IndexMeta& entry) { return entry.lock().get() == this; }),
                entries.end());
  return true;
}

void IndexAPI::add_object(IndexLink self_link, uint32_t id, StoredItem item, AttributeLock::Guard attributes,
                          MembershipList* list) const {
  BusyObject busy(id, &*attributes, list);
  add_values(self_link, id, std::move(item), HeldValues{&*attributes});
}

void IndexAPI::add_values(const IndexLink& self_link, uint32_t id, StoredItem item, const HeldValues& values) const {
  StoredItem previous;
  {
    auto table = items->write();
    if (table->size() <= id) grow_items(*table, static_cast<size_t>(id) + 1);
    previous = place_item(*table, id, std::move(item));
  }
  // On failure a new member leaves again with its values; an object added
  // again keeps what it had (adding a value twice changes no answer).
  bool added = false, again = false;
  size_t indexed = 0;
  oom::undo_on_failure(
      [&] {
        added = allowed->write()->add_checked(id);
        again = !added;
        values.each([&](uint32_t attribute, const PyValue& value) {
          add_index(self_link, id, attribute, value);
          ++indexed;
          return true;
        });
      },
      [&] {
        if (again) return;
        size_t k = 0;
        values.each([&](uint32_t attribute, const PyValue& value) {
          if (k++ == indexed) return false;
          remove_index(id, attribute, value);
          return true;
        });
        if (added) allowed->write()->remove(id);
        // The slot holds the object placed above: this allocates nothing.
        items->write()->exchange(id, std::move(previous));
      });
}

void IndexAPI::remove_values(uint32_t id, const HeldValues& values) const {
  // Values first (each removal whole or not at all), then the membership,
  // then the slot, which cannot fail.
  const IndexLink self_link = std::const_pointer_cast<IndexAPI>(shared_from_this());
  size_t removed = 0;
  oom::undo_on_failure(
      [&] {
        values.each([&](uint32_t attribute, const PyValue& value) {
          remove_index(id, attribute, value);
          ++removed;
          return true;
        });
        allowed->write()->remove(id);
      },
      [&] {
        size_t k = 0;
        values.each([&](uint32_t attribute, const PyValue& value) {
          if (k++ == removed) return false;
          add_index(self_link, id, attribute, value);
          return true;
        });
      });
  StoredItem previous;
  {
    auto table = items->write();
    if (id < table->size()) previous = table->exchange(id, placeholder_item());  // no allocation
  }
}

void IndexAPI::add_object_many(IndexLink self_link, std::vector<StoredItem> batch, NestingLock& nesting) const {
  // The batch's items move into the item table as the objects register;
  // from then on the load reads the objects' records through `records`.
  std::vector<Indexable*> records(batch.size());
  for (size_t k = 0; k < batch.size(); ++k) records[k] = batch[k].indexable.get();
  // On failure the objects new to this index leave it again (bulk_undo.h).
  std::vector<char> fresh(batch.size(), 0);
  ReplacedItems replaced;  // slots that held more than the placeholder (objects added again)
  size_t registered = 0;
  oom::undo_on_failure([&] { add_batch(self_link, batch, records, fresh, replaced, registered, nesting); },
                       [&] { forget_new_members(*this, std::span(records).first(registered), fresh, replaced); });
  // The load's scratch (queued values, buffered ids, links) is gone; what
  // the helper threads' heaps hold free goes back to the system.
  if (records.size() >= kCompactedBatch) return_free_memory();
}

void IndexAPI::add_batch(const IndexLink& self_link, std::vector<StoredItem>& batch,
                         std::span<Indexable* const> records, std::vector<char>& fresh, ReplacedItems& replaced,
                         size_t& registered, NestingLock& nesting) const {
  // Large batches queue their values a column per attribute and write the
  // columns side by side (bulk_columns.h). The queued values point into the
  // objects' maps, which hold still while the gate is held exclusively.
  const bool side_by_side = load_side_by_side(records.size()) && EngineGate::held() == EngineGate::Mode::Exclusive;
  constexpr size_t kAhead = 8;  // records asked for ahead of use
  // A bulk load runs alone (the engine gate, taken exclusively), so the
  // membership lists may be written while this index's tables are held, or
  // beside them: each list under its object's lock, which nothing else here
  // takes meanwhile. An object left registered in a list by a load that
  // failed is one the list trims later, as after any removal.
  const auto register_members = [&] {
    for (size_t k = records.size(); k-- > 0;) {
      if (k >= kAhead) __builtin_prefetch(records[k - kAhead], 1);
      records[k]->register_index(self_link);
    }
  };
  const auto place = [&](bool with_members) {
    // The ids first, in one pass over the records (each asked for ahead).
    std::vector<uint32_t> record_ids(records.size());
    uint32_t highest = 0;
    for (size_t k = 0; k < records.size(); ++k) {
      if (k + kAhead < records.size()) prefetch_record(records[k + kAhead]);
      record_ids[k] = records[k]->id;
      highest = std::max(highest, record_ids[k]);
    }
    auto ids = allowed->write();
    auto table = items->write();
    if (!records.empty()) grow_items(*table, static_cast<size_t>(highest) + 1);
    table->reserve(records.size());  // placing below cannot fail then
    for (size_t k = 0; k < records.size(); ++k) {
      if (with_members && k + kAhead < records.size()) __builtin_prefetch(records[k + kAhead], 1);
      const uint32_t id = record_ids[k];
      // Room first: once the object is registered, keeping what its slot
      // held must not fail.
      if (replaced.size() == replaced.capacity()) replaced.reserve(std::max<size_t>(16, 2 * replaced.capacity()));
      if (with_members) records[k]->register_index(self_link);
      fresh[registered] = ids->add_checked(id);
      // The item itself goes into the slot: the table holds the object
      // from here on (and `replaced` what a repeated object displaced).
      StoredItem old = place_item(*table, id, std::move(batch[k]));
      if (!old.is_placeholder()) replaced.emplace_back(registered, std::move(old));
      ++registered;
    }
  };
  // Side by side, the objects register on a helper while this thread places
  // them and reads on: the first landing waits for it (bounded below).
  const auto no_column = [](size_t) {};
  const absl::FunctionRef<void()> register_ref(register_members);
  SideBySide registering;  // after what it uses: stops it first on failure
  if (side_by_side) registering.start(0, side_by_side_threads(), no_column, &register_ref);
  const auto finish_registering = [&] {
    if (registering.started() && !registering.finish()) register_members();  // no helper to be had
  };
  place(/*with_members=*/!side_by_side);
  // Every item is in the table (or in `replaced`): the batch's room goes.
  std::vector<StoredItem>().swap(batch);
  std::optional<RwLock<QueryMapTable>::ReadGuard> maps(query_maps->read());
  size_t done = 0;  // objects of the batch written so far
  // Attribute -> the open writer of its map.
  absl::flat_hash_map<uint32_t, std::unique_ptr<BulkWriter>, hash::U32Hash, std::equal_to<uint32_t>,
                      oom::CoveredAllocator<std::pair<const uint32_t, std::unique_ptr<BulkWriter>>>>
      writers;
  // Child links queued by the values written, not linked yet.
  HeldLinks links;
  size_t queued = 0;    // values queued on the writers
  size_t in_chunk = 0;  // values written since the last landing
  // A large batch lands in chunks: the numbers buffered in the writers and
  // the links queued meanwhile take room in proportion to a chunk, not to
  // the batch. Side by side a chunk is 2^18 values: each lands while the
  // next is queued, and larger ones only raise the peak (a million objects
  // of eight attributes in chunks of a quarter of their values peaked at
  // 1.75 times the index's final size, against 1.26). On one thread a chunk
  // is a quarter of the batch's values, and at least 2^18 (each landing
  // merges into what earlier ones wrote, which costs more than writing
  // once: that load took 1.5 times as long in chunks of 2^18), counted from
  // the attributes the index has once the writers open (the batch's first
  // object installs those of a new index). Unless a test set its size.
  const size_t chunk_set = bulk_chunk_values();
  size_t chunk_values = chunk_set != 0 ? chunk_set : kMinChunkValues;
  const auto size_chunks = [&] {
    if (chunk_set == 0 && !side_by_side)
      chunk_values = std::max(kMinChunkValues, records.size() * (*maps)->size() / 4);
  };
  // The fewest links linked beside a chunk's landing (see below), and the
  // fewest values a chunk's landing puts in an exact map: each run of them
  // meets each child (each value) once.
  const size_t link_run = chunk_values / 2;
  // What each attribute's column took to write last time, so that the
  // longest start first at the next landing.
  absl::InlinedVector<std::pair<uint32_t, uint64_t>, 16> column_nanos;
  // Attribute -> its open writer as an array as well, while the attribute
  // numbers are small (a program interns few names): one look-up per value.
  constexpr uint32_t kDirectAttributes = 1024;
  std::vector<BulkWriter*> direct;
  bool use_direct = false;
  bool direct_chosen = false;
  size_t landed = 0;  // landings finished
  auto open_writers = [&] {
    size_chunks();
    direct_chosen = false;
    writers.reserve((*maps)->size());
    oom::check();
    const size_t expected = std::min(records.size() - done, chunk_values);
    uint32_t highest = 0;
    for (const auto& [attribute, map] : **maps) {
      oom::try_emplace_or_fail(writers, attribute, std::make_unique<BulkWriter>(*map, expected));
      highest = std::max(highest, attribute);
    }
    for (const auto& [attribute, writer] : writers) writer->exact_run = link_run;
    for (const auto& [attribute, nanos] : column_nanos)
      if (const auto writer = writers.find(attribute); writer != writers.end()) writer->second->nanos = nanos;
    use_direct = highest < kDirectAttributes;
    direct.assign(use_direct && !writers.empty() ? highest + 1 : 0, nullptr);
    if (use_direct)
      for (const auto& [attribute, writer] : writers) direct[attribute] = writer.get();
  };
  auto writer_of = [&](uint32_t attribute) -> BulkWriter* {
    if (use_direct) return attribute < direct.size() ? direct[attribute] : nullptr;
    const auto writer = writers.find(attribute);
    return writer == writers.end() ? nullptr : writer->second.get();
  };
  // Side by side, a chunk's queued values land while the next chunk is
  // queued (ColumnLanding), and the links queued before them are linked
  // beside. Declared after the writers: on failure it stops and waits for
  // its helpers before the writers and their queues go.
  ColumnLanding landing;
  // Finishes the landing in flight, if any: the links it could not link
  // (no helper) stay queued, ahead of the others, and those its values
  // queued join behind. Only while this thread holds no object: the
  // landing's linking may wait for it.
  bool helped = false;  // this thread has taken its share of the landing in flight
  auto finish_landing = [&] {
    if (!landing.in_flight()) return;
    helped = false;
    HeldLinks written;
    HeldLinks left = landing.finish(written);
    if (!left.empty()) {
      left.insert(left.end(), links.begin(), links.end());
      links = std::move(left);
    }
    links.insert(links.end(), written.begin(), written.end());
    column_nanos.clear();
    for (const auto& [attribute, writer] : writers) column_nanos.emplace_back(attribute, writer->nanos);
    ++landed;
  };
  // Once the columns' costs are known (after the second landing: the first
  // writes into empty structures, which costs some columns far less), the
  // cheapest columns of values that link nothing are written by this thread
  // as it reads the objects, while their values are at hand, instead of
  // queued: up to a third of the columns' cost, so that the helpers, which
  // also link and register, keep the larger share; this thread takes its
  // share of the rest when it finishes each landing. Chosen once per set of
  // open writers.
  auto choose_direct = [&] {
    if (direct_chosen || landed < 2) return;
    direct_chosen = true;
    uint64_t total = 0;
    absl::InlinedVector<BulkWriter*, 16> plain;
    for (const auto& [attribute, writer] : writers) {
      total += writer->nanos;
      if (writer->plain && writer->nanos != 0) plain.push_back(writer.get());
    }
    std::sort(plain.begin(), plain.end(), [](const BulkWriter* a, const BulkWriter* b) { return a->nanos < b->nanos; });
    uint64_t taken = 0;
    const size_t share = bulk_direct_share();
    for (BulkWriter* writer : plain) {
      if ((taken + writer->nanos) * 100 > total * share) break;
      taken += writer->nanos;
      writer->direct = true;
    }
  };
  // Starts the landing of what is queued, linking the links queued so far
  // beside when `link_beside`.
  // `every`: the writers with nothing queued too (the last landing, where
  // each one's buffered ids land as a task of its own).
  auto start_landing = [&](bool link_beside, bool every = false) {
    absl::InlinedVector<BulkWriter*, 16> open;
    for (const auto& [attribute, writer] : writers)
      if (every || !writer->cells.empty()) open.push_back(writer.get());
    HeldLinks linking;
    if (link_beside) linking.swap(links);
    landing.start(open, std::move(linking));
    queued = 0;
  };
  // `link_beside`: the links queued so far may be linked beside the columns,
  // which the caller may allow only while it holds no object (linking locks
  // the children, and one may be the object it holds).
  auto close_writers = [&](bool link_beside) {
    if (side_by_side) {
      finish_registering();
      finish_landing();
      // The last landing lands all they buffered, the direct columns' too.
      // Nothing is read meanwhile: a direct column may be in it.
      bool direct_left = false;
      for (const auto& [attribute, writer] : writers) direct_left = direct_left || writer->direct;
      const bool last_landing = queued != 0 || direct_left;
      if (last_landing) {
        for (const auto& [attribute, writer] : writers) writer->exact_run = 0;
        start_landing(link_beside, /*every=*/true);
        finish_landing();
      }
      for (const auto& [attribute, writer] : writers) {
        if (!last_landing) writer->adder.land();  // what earlier landings kept queued
        writer->adder.release();
      }
    } else {
      for (const auto& [attribute, writer] : writers) writer->adder.flush();
    }
    direct.clear();
    use_direct = false;
    writers.clear();
  };
  // Children are linked with no lock of this index held and no object of the
  // batch held or busy, or by a helper beside the columns (above), or before
  // a value installs a new map, with its object held and busy (a child that
  // is that object is read through the hold). Linking touches only the
  // reach, in the order of the batch, whether a chunk's links go at its end,
  // beside the next landing or all of them at the batch's.
  auto link_queued = [&] {
    QueryMap::link_children(links);
    // Linked: a failure later in the batch unlinks them with the values
    // that made them (bulk_undo.h).
    links.clear();
  };
  // Side by side, the next chunk lands as soon as the helpers are done with
  // the last one and it holds a quarter of a chunk's values, so that they
  // do not wait for this thread; at a full chunk this thread writes the
  // columns of the landing in flight that no helper has taken, and then,
  // while a helper writes its last one, queues on rather than waiting for
  // it, up to one and a half chunks' values (further, the queued values
  // raise the load's peak: twice a chunk took a load of a million objects
  // of six attributes from 1.24 to 1.27-1.30 times the index's final size).
  const size_t most_queued = chunk_values + chunk_values / 2;
  const auto chunk_turns = [&] {
    if (registering.started()) {
      // The first landing: once the objects are registered, or at the most
      // values queued, then waiting for them.
      if (in_chunk < chunk_values || (!registering.settled() && in_chunk < most_queued)) return false;
      finish_registering();
    }
    if (!landing.in_flight()) return in_chunk >= chunk_values;
    if (in_chunk >= most_queued) return true;
    if (in_chunk >= chunk_values && !helped) {
      helped = true;
      landing.help();
    }
    return in_chunk >= chunk_values / 4 && landing.settled();
  };
  open_writers();
  for (size_t object = 0; object < records.size(); ++object) {
    if (side_by_side ? chunk_turns() : in_chunk >= chunk_values) {
      // Between two objects: nothing of the batch is held or busy.
      if (side_by_side) {
        // The chunk lands while the next one is queued; the links queued
        // so far are linked beside it once they are many: linking touches
        // the record of each child it meets (a load's objects share few
        // children, each met in every run), so a few chunks' go at once.
        finish_landing();
        // The columns this thread writes: what they queued before they were
        // chosen is written here, with nothing in flight.
        choose_direct();
        for (const auto& [attribute, writer] : writers) {
          if (writer->direct && !writer->cells.empty()) {
            queued -= writer->cells.size();
            write_queued(*writer);
          }
        }
        if (queued != 0) start_landing(/*link_beside=*/links.size() >= link_run);
        // What this thread wrote itself lands here, beside the landing.
        for (const auto& [attribute, writer] : writers)
          if (writer->direct) writer->adder.land(writer->exact_run);
      } else {
        close_writers(/*link_beside=*/true);
        maps.reset();
        link_queued();
        maps.emplace(query_maps->read());
        open_writers();
      }
      in_chunk = 0;
    }
    if (side_by_side) {
      // Records and their maps are asked for ahead of use; the maps hold
      // still (see above), so reading a later record's map is safe here.
      if (object + 16 < records.size()) prefetch_record(records[object + 16]);
      if (object + 8 < records.size()) records[object + 8]->attributes.unsynchronized().prefetch();
    }
    const Indexable& record = *records[object];
    const uint32_t id = record.id;
    // An assignment to this object may hold its attributes while it waits for
    // this index's structures, which the open writers hold: if the object is
    // busy, flush and release everything before waiting for it.
    auto attributes = record.attributes.try_lock(kCannotReadIndexable);
    if (!attributes) {
      close_writers(/*link_beside=*/true);
      maps.reset();
      attributes.emplace(record.attributes.lock(kCannotReadIndexable));
      maps.emplace(query_maps->read());
      open_writers();
    }
    // The object may have taken a value that nests since the caller looked:
    // the nesting lock comes before any object and any structure, so
    // everything is released, the lock taken, and the object read again.
    if (!nesting.owns_lock() && may_nest(**attributes)) {
      attributes.reset();  // first: a landing in flight may be waiting for it
      close_writers(/*link_beside=*/false);
      maps.reset();
      nesting = lock_nesting();
      attributes.emplace(record.attributes.lock(kCannotReadIndexable));
      maps.emplace(query_maps->read());
      open_writers();
    }
    // A value installing a new map below links its children at once; one
    // that reaches this object again finds its map held here.
    std::optional<BusyObject> busy(std::in_place, id, &**attributes);
    uint32_t rank = 0;
    for (const auto& [attribute, value] : **attributes) {
      ++rank;
      if (BulkWriter* const writer = writer_of(attribute)) {
        if (side_by_side) {
          if (writer->direct) {
            if (BulkWriter::links_nothing(value)) {
              ChildLinks unused;  // nothing links
              writer->adder.map().insert(value, id, &writer->adder, unused);
              continue;
            }
            // A value that may link: the column is queued and lands as the
            // others do from here on (it is in no landing now).
            writer->direct = false;
          }
          writer->queue(id, static_cast<uint32_t>(object), rank, value);
          ++queued;
        } else {
          BulkQueryMapAdder& adder = writer->adder;
          ChildLinks unused;  // with a writer, children queue on it
          adder.map().insert(value, id, &adder, unused);
          if (!adder.links().empty()) {
            links.insert(links.end(), adder.links().begin(), adder.links().end());
            adder.links().clear();
          }
        }
        continue;
      }
      // A new attribute: flush and release everything, link what is queued
      // (whose children come before this value's), install the map through
      // the ordinary path, then reopen writers over the larger table. This
      // object is held: what is queued is linked here, where a child that
      // is this object is read through the map held (BusyObject). A landing
      // in flight may be linking a child that is this object: it finishes
      // with the object let go (nothing changes its map meanwhile, so the
      // walk over it goes on where it is).
      if (landing.in_flight()) {
        busy.reset();
        attributes.reset();
        finish_landing();
        attributes.emplace(record.attributes.lock(kCannotReadIndexable));
        busy.emplace(id, &**attributes);
      }
      close_writers(/*link_beside=*/false);
      maps.reset();
      link_queued();
      add_index(self_link, id, attribute, value);
      maps.emplace(query_maps->read());
      open_writers();
    }
    ++done;
    in_chunk += rank;
  }
  close_writers(/*link_beside=*/true);
  maps.reset();
  link_queued();
  // A large batch is done writing (its pairs too): its bitmaps give back
  // what they hold spare.
  if (records.size() >= kCompactedBatch) compact();
}

void IndexAPI::compact() const noexcept {
  {
    auto all = query_maps->read();
    for (const auto& [attribute, map] : *all) map->compact();
  }
  allowed->write()->compact();
}

void IndexAPI::add_index(IndexLink self_link, uint32_t id, uint32_t attribute, const PyValue& value) const {
  for (;;) {
    ChildLinks links;
    bool inserted = false;
    {
      auto maps = query_maps->read();
      if (QueryMap* map = find_map(*maps, attribute)) {
        map->insert(value, id, nullptr, links);
        inserted = true;
      }
    }
    if (inserted) {
      // Children are linked with no lock of this index held; if that fails,
      // the value leaves again (its map holds it, so it is still installed).
      oom::undo_on_failure([&] { QueryMap::link_children(links); },
                           [&] {
                             if (QueryMap* map = find_map(*query_maps->read(), attribute))
                               map->remove_unlinked(value, id);
                           });
      return;
    }
    install_map(self_link, attribute);
  }
}

void IndexAPI::install_map(const IndexLink& self_link, uint32_t attribute) const {
  // First value of this attribute here: install its map (unless another
  // thread did meanwhile); the caller then inserts through the ordinary
  // path, so that concurrent first values all land in the one installed map.
  auto maps = query_maps->write();
  if (maps->contains(attribute)) return;
  oom::try_emplace_or_fail(*maps, attribute, QueryMap::make(self_link));
}

void IndexAPI::replace_index(IndexLink self_link, uint32_t id, uint32_t attribute, const PyValue* old,
                             const PyValue& value) const {
  if (old != nullptr) {
    const auto is_number = [](const PyValue& v) { return v.kind() == CastKind::Int || v.kind() == CastKind::Float; };
    if (is_number(*old) && is_number(value)) {
      auto maps = query_maps->read();
      if (QueryMap* map = find_map(*maps, attribute); map != nullptr && map->replace_number(*old, value, id)) return;
    } else if (old->kind() == CastKind::Str && value.kind() == CastKind::Str) {
      auto maps = query_maps->read();
      if (QueryMap* map = find_map(*maps, attribute); map != nullptr && map->replace_str(*old, value, id)) return;
    }
    remove_index(id, attribute, *old);
    // The old value comes back if the new one cannot be indexed.
    oom::undo_on_failure([&] { add_index(self_link, id, attribute, value); },
                         [&] { add_index(self_link, id, attribute, *old); });
    return;
  }
  add_index(std::move(self_link), id, attribute, value);
}

void IndexAPI::remove_index(uint32_t id, uint32_t attribute, const PyValue& value) const {
  ChildLinks unlinks;
  {
    auto maps = query_maps->read();
    QueryMap* found = find_map(*maps, attribute);
    if (found == nullptr) return;
    QueryMap& map = *found;
    map.remove_id(value, id, unlinks);
    if (value.kind() == CastKind::Ind || value.kind() == CastKind::Unknown ||
        (value.kind() == CastKind::Str && value.as_str()->empty()))
      map.drop_empty_exact(value);
  }
  // The value comes back if its children cannot all be unlinked (into a
  // map installed again if another removal dropped the emptied one). Its
  // container elements come back under new masked ids: the pairs of the old
  // ones (restored by the failed unlinking) give way to pairs of the new.
  oom::undo_on_failure([&] { QueryMap::unlink_children(unlinks); },
                       [&] {
                         QueryMap::unlink_children(unlinks);
                         ChildLinks relinks;
                         for (;;) {
                           {
                             auto maps = query_maps->read();
                             if (QueryMap* map = find_map(*maps, attribute)) {
                               map->insert(value, id, nullptr, relinks);
                               break;
                             }
                           }
                           install_map(std::const_pointer_cast<IndexAPI>(weak_from_this().lock()), attribute);
                         }
                         QueryMap::link_children(relinks);
                       });
  // The value is out: what follows only gives memory back, and short of
  // memory (holds_nothing may allocate) the emptied map stays.
  std::unique_ptr<QueryMap> emptied;
  try {
    {
      auto maps = query_maps->read();
      const QueryMap* map = find_map(*maps, attribute);
      if (map == nullptr || !map->holds_nothing()) return;
    }
    // Re-checked under the write lock: a value indexed since the test above
    // (inserters hold the read lock) keeps the map. Erasing allocates nothing;
    // the map goes after the lock is released.
    auto maps = query_maps->write();
    const auto it = maps->find(attribute);
    if (it == maps->end() || !it->second->holds_nothing()) return;
    emptied = std::move(it->second);
    maps->erase(it);
  } catch (const OutOfMemory&) {
  }
}

void IndexAPI::keep_only_from_bitmap(const Bitmap& keep) const {
  Bitmap dropped;
  {
    auto ids = allowed->read();
    dropped = Bitmap::andnot(*ids, keep);
  }
  // Narrowing cannot be taken back halfway; it mostly frees memory, and what
  // it allocates comes from the emergency reserve if memory is short. The
  // reach then lets go of what the kept members no longer reach.
  oom::complete_or_panic([&] { narrow_level(keep, dropped); });
  if (const std::shared_ptr<IndexAPI> outer_reach = reach_if_any(); outer_reach && !is_reach()) {
    NestingLock nesting = lock_nesting();
    oom::complete_or_panic([&] { reach::sweep(outer_reach); });
  }
  items->write()->compact();
}

void IndexAPI::narrow_level(const Bitmap& keep, const Bitmap& dropped) const {
  auto maps = query_maps->read();
  allowed->write()->and_inplace(keep);
  for (const auto& [attribute, map] : *maps) map->keep_only(keep);
  auto table = items->write();
  for (uint32_t id : dropped) {
    if (id >= table->size()) panic("narrowed id beyond the item table");
    table->exchange(id, placeholder_item());  // allocates nothing
  }
}

bool IndexAPI::remove_object(IndexLink self_link, uint32_t id, const AttributeMap& attributes,
                             MembershipList* list) const {
  BusyObject busy(id, &attributes, list);
  // Membership first: from here on no query of this index finds the object,
  // although its values leave one by one.
  if (!allowed->write()->remove_checked(id)) return false;
  size_t removed = 0;
  oom::undo_on_failure(
      [&] {
        for (const auto& [attribute, value] : attributes) {
          remove_index(id, attribute, value);
          ++removed;
        }
      },
      [&] {
        size_t k = 0;
        for (const auto& [attribute, value] : attributes) {
          if (k++ == removed) break;
          add_index(self_link, id, attribute, value);
        }
        allowed->write()->add(id);
      });
  // The slot last; this cannot fail. The reference it held is released
  // through the deferred queue (the caller holds no GIL).
  StoredItem previous;
  {
    auto table = items->write();
    if (id < table->size()) previous = table->exchange(id, placeholder_item());
    table->compact();
  }
  return true;
}

std::vector<PyObject*> IndexAPI::collect(const RwLock<ItemTable>& items, const Bitmap& ids, uint64_t taken_at,
                                         size_t limit) {
  std::vector<PyObject*> out;
  out.reserve(std::min<uint64_t>(ids.cardinality(), limit));
  PyObject* const placeholder = placeholder_object();
  auto table = py::read_gil_safe(items);
  const size_t size = table->size();
  // An object that took the slot after the view was made is not the one
  // the view matched (its id was given back and reused meanwhile).
  const auto take = [&](const StoredItem& item) {
    PyObject* const object = item.joined > taken_at ? placeholder : item.object;
    if (object != nullptr) out.push_back(Py_NewRef(object));
  };
  if (const StoredItem* slots = table->dense_slots()) {
    for (uint32_t id : ids) {
      if (out.size() >= limit || id >= size) break;
      take(slots[id]);
    }
  } else {
    for (uint32_t id : ids) {
      if (out.size() >= limit || id >= size) break;
      take((*table)[id]);
    }
  }
  return out;
}

std::vector<PyObject*> IndexAPI::collect_ordered(const RwLock<ItemTable>& items, const std::vector<uint32_t>& ids,
                                                 uint64_t taken_at) {
  std::vector<PyObject*> out;
  out.reserve(ids.size());
  PyObject* const placeholder = placeholder_object();
  auto table = py::read_gil_safe(items);
  const StoredItem* const slots = table->dense_slots();
  for (uint32_t id : ids) {
    if (id >= table->size()) continue;
    const StoredItem& item = slots != nullptr ? slots[id] : (*table)[id];
    PyObject* const object = item.joined > taken_at ? placeholder : item.object;
    if (object != nullptr) out.push_back(Py_NewRef(object));
  }
  return out;
}

uint64_t IndexAPI::count(const ItemTable& table, const Bitmap& ids) {
  // Every slot holds an object (the placeholder at the least), so collect()
  // gives one object per id below the table's end.
  if (ids.is_empty()) return 0;
  if (ids.maximum() < table.size()) return ids.cardinality();
  return roaring_bitmap_range_cardinality(ids.raw(), 0, table.size());
}

void IndexAPI::union_with(const IndexLink& self_link, const IndexAPI& other) const {
  if (this == &other) return;
  // On failure what came from `other` leaves again (bulk_undo.h).
  UnionUndo undo(*this, other);
  NestingLock nesting = lock_nesting();
  oom::undo_on_failure([&] { merge(self_link, other); }, [&] { undo.run(*this, other); });
}

void IndexAPI::merge(const IndexLink& self_link, const IndexAPI& other) const {
  {
    // Attributes only `other` has get maps here first, so that they merge too.
    std::vector<uint32_t> attributes;
    {
      auto theirs = other.query_maps->read();
      attributes.reserve(theirs->size());
      for (const auto& [attribute, map] : *theirs) attributes.push_back(attribute);
    }
    for (uint32_t attribute : attributes) install_map(self_link, attribute);
  }
  std::vector<uint32_t> taken;
  ChildLinks children;
  {
    auto mine = query_maps->read();
    auto theirs = other.query_maps->read();
    for (const auto& [attribute, their_map] : *theirs) find_map(*mine, attribute)->union_with(*their_map, children);
    // Member set before item table, as everywhere.
    auto ids = allowed->write();
    auto table = items->write();
    auto their_ids = other.allowed->read();
    auto their_items = other.items->read();
    if (!their_ids->is_empty()) grow_items(*table, static_cast<size_t>(their_ids->maximum()) + 1);
    table->reserve(their_ids->cardinality());
    for (uint32_t id : *their_ids) {
      if (id >= their_items->size()) panic("member id beyond the item table");
      place_item(*table, id, (*their_items)[id]);
      taken.push_back(id);
    }
    ids->or_inplace(*their_ids);
  }
  // The children the merged values hold join this index's reach (objects
  // both reaches hold are paired once more, nothing else).
  QueryMap::link_children(children);
  // The taken-over objects follow later assignments here too.
  std::vector<IndexableRef> records;
  {
    auto table = items->read();
    for (uint32_t id : taken) records.push_back((*table)[id].indexable);
  }
  for (const auto& record : records) record->register_index(self_link);
}

}  // namespace qm
