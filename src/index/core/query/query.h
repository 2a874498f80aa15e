#pragma once
// QueryMap: the structures that index the values of one attribute in one
// engine index. Numbers go to the bit-sliced ordered index, strings to the
// positional index, booleans to two bitmaps, indexable and other objects to
// the exact-value map (indexables also pair their owner with the child in the
// map's relation, and the child joins the index's reach), and the elements of
// lists, tuples and sets under masked ids of their own.
//
// Every structure has its own lock; an insertion holds at most one structure
// lock at a time. No method here takes or needs the GIL, except that a
// container's elements are read (classified) under a short GIL hold that
// takes no engine lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "index/core/query/masked_owners.h"
#include "index/core/stored_item.h"
#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"
#include "index/core/structures/hybrid_set/hybrid_set.h"
#include "index/core/structures/m2m/m2m_u32.h"
#include "index/core/structures/ordered_bitmap/num_key.h"
#include "index/core/structures/ordered_bitmap/numerical_bitmap.h"
#include "index/core/structures/positional_bitmap/positional_bitmap.h"
#include "index/core/structures/shards/hashmap/sharded_hashmap.h"
#include "index/core/value.h"
#include "util/fast_hash.h"
#include "util/oom.h"
#include "util/sync.h"

namespace qm {

class IndexAPI;
class BulkQueryMapAdder;
using IndexLink = std::weak_ptr<IndexAPI>;

using ExactMap = ShardedHashMap<PyValue, HybridSet>;

/// A child object to link into (or unlink from) a reach: the pair (owner,
/// child) of a map's relation. Insertion and removal queue these while the
/// owning index's attribute table is locked; the caller applies them after
/// releasing it, since linking may lock the child object, which another
/// thread may hold while it waits for the table.
using SharedRelation = std::shared_ptr<RwLock<M2MU32>>;
struct ChildLink {
  std::shared_ptr<IndexAPI> nested;
  StoredIndexable value;
  uint32_t owner;
  SharedRelation relation;
};
using ChildLinks = std::vector<ChildLink>;

class QueryMap;
/// A child queued by a bulk load: the pair (owner, child) of `map`'s
/// relation, the child read in place, in the value that holds it (a load's
/// objects keep their values unchanged until it is done, and its maps stay
/// in their table). No count is taken: a third of a ChildLink's size. The
/// child's id is taken as it is queued, while its value is at hand: linking
/// reads the child itself only to enter it into the reach.
struct HeldLink {
  QueryMap* map;
  const StoredIndexable* child;
  uint32_t owner;
  uint32_t child_id;
};
using HeldLinks = std::vector<HeldLink>;

class QueryMap {
 public:
  /// A map owned by `parent` (possibly empty): it shares the parent's item
  /// table when the parent is alive, and its children join the parent's reach.
  static std::unique_ptr<QueryMap> make(const IndexLink& parent);
  /// A placeholder: no parent link, a nested index without parent. `depth`
  /// is the nesting depth of the index whose table holds it (lock ranks).
  static std::unique_ptr<QueryMap> make_default(uint32_t depth = 0) {
    std::unique_ptr<QueryMap> map = make(IndexLink());
    map->rank_locks(depth);
    return map;
  }
  /// Places this map's locks in the lock order, for an index at `depth`.
  void rank_locks(uint32_t depth);

  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;
  ~QueryMap();

  ExactMap exact;
  IndexLink parent;
  SharedItems items;
  RwLock<PositionalBitmap> positional;
  RwLock<NumericalBitmap> numerical;
  RwLock<BooleanBitmap> boolean;
  RwLock<MaskedOwners> masked_to_owner;
  RwLock<Bitmap> masked;
  /// Owner (an object, or a masked id) -> the children its indexable
  /// values hold, which are members of the reach. Shared with links in
  /// flight, which may outlive an emptied map.
  SharedRelation relation;

  /// The reach the children of this map join (made on first use); null for
  /// a map without a parent.
  std::shared_ptr<IndexAPI> nested() const;
  /// The reach if it was ever made, else null.
  std::shared_ptr<IndexAPI> nested_if_any() const;

  // ------------------------------------------------------------ insertion
  /// Records `value` for object (or masked id) `id`. With `writer` (an open
  /// bulk writer of this map), numbers, strings and booleans are buffered
  /// through it, container elements included.
  /// Indexable children are queued on `links` (see ChildLink), or with a
  /// writer on the writer's held links (see HeldLink).
  /// Without a writer, a failure (OutOfMemory, IdsExhausted) changes nothing
  /// and queues nothing. With one, what was written stays recorded under `id`
  /// (container elements under their owner), for the bulk caller to remove
  /// once the writers are flushed.
  void insert(const PyValue& value, uint32_t id, BulkQueryMapAdder* writer, ChildLinks& links);
  void insert_num_ordered(const Number& number, uint32_t id);
  void insert_str(std::string_view bytes, uint32_t id);
  void insert_bool(bool value, uint32_t id);
  void insert_exact(const PyValue& value, uint32_t id);
  /// A value of the exact map queued by a bulk writer.
  /// Its hash is taken as it is queued, while the value is at hand: the
  /// values are read again only to tell apart those sharing a hash, and not
  /// even then for indexables, whose hash is their identity.
  struct QueuedExact {
    QueuedExact(const PyValue& v, uint32_t id) : value(&v), hash(v.hash()), id(id), by_hash(v.kind() == CastKind::Ind) {}
    const PyValue* value;
    uint64_t hash;
    uint32_t id;
    bool by_hash;
  };
  /// insert_exact of each of `queued`, grouped: the ids of one value go in
  /// under one look-up of its entry, in their order. On failure what went in
  /// stays recorded, as with a bulk writer.
  void insert_exact_many(std::span<const QueuedExact> queued);
  void insert_iterable(const CastValue& container, uint32_t owner, BulkQueryMapAdder* writer, ChildLinks& links);
  /// The first step of insert_iterable for a run of containers at once, for
  /// a bulk writer: gives the counts[k] elements of containers[k] (held by
  /// owners[k]) masked ids, drawn at once and ascending in the run's order (the
  /// bitmaps append them), written to `ids` (the containers' elements one
  /// after another), and records them under one hold of the records and one
  /// of the masked bitmap. recorded[k] is false when owner k's elements were
  /// recorded from this container already (nothing to insert) or it has no
  /// element. The caller then inserts each recorded element under its id.
  /// On failure the owners recorded stay recorded, as insert_iterable with a
  /// writer leaves them, and the other ids go back.
  void record_containers(std::span<const uint32_t> owners, std::span<const CastValue* const> containers,
                         std::span<const uint32_t> counts, std::vector<uint32_t>& ids,
                         std::vector<char>& recorded);
  /// Records the pair of `link` and counts it in the reach; a child with its
  /// first pair is queued to enter (reach:: in index.h). False when the pair was
  /// recorded already. On failure nothing has changed.
  static bool link_child(const ChildLink& link);
  /// Links every child of `links`, or, on failure, none; settles the reach
  /// unless an enclosing call does (reach::Scope).
  static void link_children(const ChildLinks& links);
  /// The same for the children a bulk load queued.
  static void link_children(const HeldLinks& links);

  // ------------------------------------------------------------ removal
  /// Removes the record of `value` (the value that was inserted) for `id`.
  /// Indexable children to unlink are queued on `unlinks`. On failure nothing
  /// has changed and nothing is queued.
  void remove_id(const PyValue& value, uint32_t id, ChildLinks& unlinks);
  /// remove_id whose children stay linked (their links were never made, or
  /// were undone), then drop_empty_exact where remove_index does it.
  void remove_unlinked(const PyValue& value, uint32_t id);
  /// Removes the pair of `link` and uncounts it; a child with no pair left
  /// is queued to leave the reach. False when there was no such pair. On
  /// failure nothing has changed.
  static bool unlink_child(const ChildLink& link);
  /// Unlinks every child of `unlinks`, or, on failure, none; settles as
  /// link_children.
  static void unlink_children(const ChildLinks& unlinks);
  void remove_exact(const PyValue& value, uint32_t id);
  void remove_num_ordered(const Number& number, uint32_t id);
  /// Re-records `id` from the number `old` to the number `value` in place;
  /// false (nothing changed) when either is not a number or `id` is not
  /// recorded under `old`.
  bool replace_number(const PyValue& old, const PyValue& value, uint32_t id);
  /// Re-records `id` from the string `old` to the string `value` of the same
  /// length in place (only the bytes that differ move); false (nothing
  /// changed) otherwise.
  bool replace_str(const PyValue& old, const PyValue& value, uint32_t id);
  /// Deletes the exact entry of `value` if its set is empty.
  void drop_empty_exact(const PyValue& value);
  /// True when no structure holds any id.
  bool holds_nothing() const;
  /// About how many records of their own the map's structures hold (exact
  /// values, container elements, relation pairs), each freed or released
  /// apart when the map goes: what dropping it costs, to order such work.
  size_t drop_weight() const;

  /// Gives back the spare memory of the numeric, boolean and masked-id
  /// bitmaps (Bitmap::compact) and of the relation's nibble bitmaps, once a
  /// bulk load is through. Changes no answer.
  void compact() noexcept;

  /// Replaces masked ids in `ids` by their owners (one level).
  void unmask_ids(Bitmap& ids) const;
  /// The owners of the children `ids` (members of the reach): the ids of
  /// the objects whose value of this attribute holds one, directly or as an
  /// element of a container.
  Bitmap get_parent_from_ids(const Bitmap& ids) const;

  // ------------------------------------------------------------ narrowing, merging
  /// Keeps only the ids of `keep` (and the container elements of kept
  /// objects). The pairs of owners that leave go, uncounted in the reach;
  /// the caller then sweeps the reach (reach::sweep).
  void keep_only(const Bitmap& keep);
  /// Merges `other` into this map, structure by structure (other is only
  /// read). The pairs of `other`'s owners with their children are appended
  /// to `children`, for the caller to link.
  void union_with(const QueryMap& other, ChildLinks& children);

 private:
  QueryMap() = default;
  void remove_iterable(uint32_t owner, ChildLinks& unlinks);
  /// Gives each element of `container` a masked id of `owner` and records
  /// them (OwnedElements, owner_of, the masked bitmap), whole or not at all;
  /// `ids` receives them in element order. False (nothing done) when the owner's
  /// elements are recorded from this very container already.
  using MaskedIds = absl::InlinedVector<uint32_t, 8>;
  bool record_elements(uint32_t owner, const CastValue& container, MaskedIds& ids);
  /// Takes back what record_elements recorded and frees the ids. Runs where
  /// a failure cannot happen (an undo's Completion).
  void unrecord_elements(uint32_t owner, const MaskedIds& ids);

  /// The nesting depth of the index whose table holds this map.
  uint32_t depth_ = 0;
};

/// Writes numbers, strings and booleans of one QueryMap through buffers while
/// holding its positional, numerical and boolean write locks; flushes on drop.
class BulkQueryMapAdder {
 public:
  /// `expected`: how many values the writer may still see (the rest of the
  /// batch), for the first number to reserve room for the whole column.
  explicit BulkQueryMapAdder(QueryMap& map, size_t expected = 0);
  BulkQueryMapAdder(const BulkQueryMapAdder&) = delete;
  BulkQueryMapAdder& operator=(const BulkQueryMapAdder&) = delete;
  /// Drops a writer that was flushed. One that was not (a failure is
  /// unwinding past it) lands its pending ids first, on the emergency
  /// reserve if memory is short, so that the caller's undo finds them.
  ~BulkQueryMapAdder();

  /// Lands every pushed id in the structures and releases them; call it
  /// before the writer is dropped. May fail (OutOfMemory) like any write.
  void flush() {
    land();
    release();
  }
  /// flush() in two steps. land() writes the pushed ids and may run on any
  /// one thread while the writer's creator waits; release() gives the locks
  /// back, on the thread that created the writer. Values queued for the
  /// exact map stay queued while fewer than `exact_run` (a bulk load lands
  /// them in a few large groups, each value looked up once per group), and
  /// with a non-zero `exact_run` the numbers' point pairs may stay held back
  /// (NumericalBitmap::flush_slices); the next land() with 0, or the
  /// destructor, lands them all.
  void land(size_t exact_run = 0);
  void release();

  QueryMap& map() const { return map_; }
  /// Number point pairs held back for the last landing (land() with 0).
  size_t held_points() const { return numerical_->held_points(); }
  void push_number(const Number& number, uint32_t id) {
    if (expected_ != 0) [[unlikely]] numerical_->reserve_pending(std::exchange(expected_, 0));
    numerical_->push(NumKey::of(number), id);
  }
  void push_str(std::string_view bytes, uint32_t id) {
    if (!bytes.empty()) positional_->push(bytes, id);
  }
  void push_bool(bool value, uint32_t id) { boolean_->push(id, value); }
  /// Queues the child `child` of `owner` to be linked, when the map's index
  /// has a reach to link it into (made on first use, as insert() makes it).
  /// Room for it comes first (on failure nothing has changed), so that
  /// queuing once the value is recorded cannot fail.
  void make_room_for_link();
  void queue_link(uint32_t owner, const StoredIndexable& child) noexcept {
    // A child without a record is never linked.
    if (reach_ == Reach::Yes && child.record) links_.push_back(HeldLink{&map_, &child, owner, child.record->id});
  }
  /// The children queued, in the order of insertion.
  HeldLinks& links() { return links_; }
  /// Queues `value` of `id` for the exact map (an indexable, an unknown
  /// value, the empty string), which takes the writer's values at land(),
  /// grouped by value. The value stays where it is until then (a load's
  /// objects keep their values). On failure nothing has changed.
  void push_exact(const PyValue& value, uint32_t id) { exact_.emplace_back(value, id); }

 private:

  QueryMap& map_;
  RwLock<PositionalBitmap>::WriteGuard positional_;
  RwLock<NumericalBitmap>::WriteGuard numerical_;
  RwLock<BooleanBitmap>::WriteGuard boolean_;
  size_t expected_;
  bool flushed_ = false;
  enum class Reach : uint8_t { Unknown, Yes, No } reach_ = Reach::Unknown;
  HeldLinks links_;
  std::vector<QueryMap::QueuedExact> exact_;
};

}  // namespace qm
