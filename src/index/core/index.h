#pragma once
// IndexAPI: the engine-side index. Three separately locked, separately shared
// tables (attribute table, item table, member set) and an optional link to
// the enclosing index.
//
// Objects reached through indexable values (an attribute holding another
// Indexable, or a list, tuple or set holding some) live in the index's reach:
// one more IndexAPI, made on first use, that holds every object reachable
// from the members once, however many paths lead to it. Each attribute's map
// (in the index and in its reach) pairs owners with the children they hold
// in a relation of its own, and the reach counts each object's pairs: an
// object enters with its first pair and leaves with its last (see reach::
// below). A dotted path `a.b.c` is answered by testing `c` over the reach,
// then mapping the ids back through the `b` pairs and then the `a` pairs to
// the members.
//
// None of these operations needs the GIL, and callers must not hold it
// (except where noted): they block on engine locks.
//
// Lock order of the whole engine. A thread takes a lock only if every lock it
// holds comes earlier in this list:
//   1. the engine gate (util/engine_gate.h): shared for every public call,
//      exclusive for narrowing in place, merging, and fork();
//   2. the process-wide nesting lock (lock_nesting());
//   3. an object's membership list;
//   4. an object's attribute map; the locks of more than one object only
//      under the nesting lock;
//   5. per index, an index before its reach: the attribute table, the
//      member set, the structures of its query maps, the item table, the
//      relations of its maps, the reach's pair counts;
//   6. leaves, which never wait for anything else: the id allocator, the
//      interner's writer lock, the deferred-decref queue.
// The GIL is never waited for while holding 2-6; holders of 1 may take it
// back (every thread that waits for the gate releases the GIL first).
// Calls that take the gate exclusively may lock the tables of two indexes
// at once (a merge); nothing else does. The cycle collector (index_gc.h)
// runs with the GIL and only tries locks: what it cannot lock at once, it
// leaves alone until a later collection.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "index/core/query/keyword_query.h"
#include "index/core/query/query.h"
#include "index/core/query/query_expr.h"
#include "index/core/stored_item.h"
#include "index/core/structures/bitmap/bitmap.h"
#include "index/core/structures/m2m/m2m_u32.h"
#include "index/core/record.h"
#include "util/fast_hash.h"
#include "util/oom.h"
#include "util/sync.h"

namespace qm {

class NestingLock;

/// An index's attribute table: attribute number (the interner's, shared by
/// the process) -> the map of the attributes this index holds values of.
/// Only those take room: the numbers the process has handed out elsewhere
/// cost nothing here. Covered allocations (util/oom.h): check after inserting.
using QueryMapTable = absl::flat_hash_map<uint32_t, std::unique_ptr<QueryMap>, hash::U32Hash, std::equal_to<uint32_t>,
                                          oom::CoveredAllocator<std::pair<const uint32_t, std::unique_ptr<QueryMap>>>>;
/// The map of `attribute`, or null when this index holds no value of it.
inline QueryMap* find_map(const QueryMapTable& maps, uint32_t attribute) {
  const auto it = maps.find(attribute);
  return it == maps.end() ? nullptr : it->second.get();
}
using SharedQueryMaps = std::shared_ptr<RwLock<QueryMapTable>>;

/// A reach's pair counts: object id -> how many pairs (owner, object) the
/// relations of its root's maps and its own hold. `condemned`: members found
/// unreachable by a sweep, leaving whatever their counts say (pairs among
/// themselves: a cycle no member reaches). `suspects`: pairs dropped since
/// the last sweep that left their child with pairs (a cycle may have been
/// cut loose); `total`: the pairs counted; `swept_total`: `total` after the
/// last sweep. Covered allocations (util/oom.h): check after inserting.
struct ReachCounts {
  absl::flat_hash_map<uint32_t, uint32_t, hash::U32Hash, std::equal_to<uint32_t>,
                      oom::CoveredAllocator<std::pair<const uint32_t, uint32_t>>>
      pairs;
  Bitmap condemned;
  size_t suspects = 0;
  size_t total = 0;
  size_t swept_total = 0;

  /// Whether enough pairs were dropped since the last sweep for another:
  /// half the pairs there were then (so that sweeps cost a constant per
  /// dropped pair), and at least 64.
  bool sweep_due() const { return suspects >= std::max<size_t>(64, swept_total / 2); }
};

/// A query result over an index's live tables: a fixed id set. It shares
/// the tables, not the index: whoever keeps a view keeps the index it came
/// from alive too (a Python view holds its Python Index), so that
/// assignments keep reaching the tables the view reads.
struct FilteredView {
  SharedQueryMaps query_maps;
  SharedItems items;
  Bitmap result;
  /// The join time when the result was taken (join_clock_now()); slots
  /// filled later hold objects the view never matched.
  uint64_t taken_at = UINT64_MAX;
};

class IndexAPI : public std::enable_shared_from_this<IndexAPI> {
 public:
  explicit IndexAPI(IndexLink parent = {});
  /// A large index dropped by its last Python holder (with the GIL, outside
  /// any engine call) frees its tables side by side; what the helpers let go
  /// of Python objects is deferred, for that caller to drain.
  ~IndexAPI();
  /// Sets `depth` and places the tables' locks in the lock order. Only
  /// while nobody else can see the index.
  void rank_locks(uint32_t nesting_depth);
  IndexAPI(const IndexAPI&) = delete;
  IndexAPI& operator=(const IndexAPI&) = delete;

  /// The no-index marker of membership lists: an empty index without parent.
  static const std::shared_ptr<IndexAPI>& no_index();

  SharedQueryMaps query_maps;
  SharedItems items;
  std::shared_ptr<RwLock<Bitmap>> allowed;
  IndexLink parent;
  /// 0 for an index, 1 for a reach; places its locks in the lock order.
  uint32_t depth = 0;
  /// A reach's pair counts (null in any other index).
  std::unique_ptr<RwLock<ReachCounts>> reach_counts;

  /// The reach of this index (made on first use); a reach is its own.
  std::shared_ptr<IndexAPI> reach() const;
  /// The reach if it was ever made (a reach: itself), else null.
  std::shared_ptr<IndexAPI> reach_if_any() const;
  /// The reach if it was made and this index is its only owner (no call
  /// in progress holds it), else null. Null for a reach. Makes no copy.
  const IndexAPI* reach_alone() const {
    return reach_ready_.load(std::memory_order_acquire) && reach_.use_count() == 1 ? reach_.get() : nullptr;
  }
  bool is_reach() const { return reach_counts != nullptr; }

  /// Counts one more pair with `child` in a reach's counts, held by the
  /// caller; true when it is the first.
  static bool count_pair_in(ReachCounts& counts, uint32_t child);
  /// Counts one pair less; true when it was the last. `sweep_due` tells
  /// whether the reach is due for a sweep (see reach:: below).
  bool uncount_pair(uint32_t child, bool& sweep_due) const;

  /// Adds one object: registers this index in its membership list, then
  /// indexes it with its attribute map locked (and the nesting lock first,
  /// when a value may nest). No lock of this index may be held.
  void add_one(IndexLink self_link, StoredItem item) const;
  /// Removes one object (remove_object below) with its list and map held, the
  /// nesting lock first when a value may nest, and takes this index out of
  /// its membership list. False, changing nothing, when it is not a member.
  bool remove_one(IndexLink self_link, const Indexable& record) const;
  /// Adds one object. The caller locked the object's attribute map and hands
  /// the guard over; it is released when the object is wholly indexed.
  /// `list`: the object's membership list, when the caller holds it too.
  void add_object(IndexLink self_link, uint32_t id, StoredItem item, AttributeLock::Guard attributes,
                  MembershipList* list = nullptr) const;
  /// Adds one object with the values `values` (the object is marked busy by
  /// the caller). Whole or not at all.
  void add_values(const IndexLink& self_link, uint32_t id, StoredItem item, const HeldValues& values) const;
  /// Takes one member out with the values `values` (what this index holds
  /// for it): values, membership, then the slot. Whole or not at all.
  void remove_values(uint32_t id, const HeldValues& values) const;
  /// Adds a batch of objects: members and item slots first, then their
  /// values, numbers, strings and booleans through bulk writers.
  /// `nesting` is the process-wide nesting lock (held or not); it is taken
  /// here if an object of the batch turns out to nest.
  void add_object_many(IndexLink self_link, std::vector<StoredItem> batch,
                       NestingLock& nesting) const;
  /// Indexes one attribute value of one object; touches neither the member
  /// set nor the item table.
  void add_index(IndexLink self_link, uint32_t id, uint32_t attribute, const PyValue& value) const;
  /// Re-indexes `id` for an assignment of `value` over `old` (null: none):
  /// a number over a number moves only the bits that differ, anything else
  /// is removed and added.
  void replace_index(IndexLink self_link, uint32_t id, uint32_t attribute, const PyValue* old,
                     const PyValue& value) const;
  /// Unindexes one attribute value (the value that was indexed) of one object.
  void remove_index(uint32_t id, uint32_t attribute, const PyValue& value) const;

  /// Gives back the spare memory of the bitmaps (QueryMap::compact) and of
  /// the member set, for an index that stopped growing. Changes no answer.
  void compact() const noexcept;

  /// Keyword query: the conjunction of `path == value` over the member set.
  FilteredView reduced(const KeywordQuery& keywords) const;
  /// Expression query over the member set.
  FilteredView reduced_query(const QueryExpr& expr) const;
  /// The ids that the keyword query selects (as `reduced`, without a view).
  Bitmap keyword_ids(const KeywordQuery& keywords) const;

  /// Narrows the index in place to the ids of `keep` (and its reach to
  /// what the kept members reach).
  void keep_only_from_bitmap(const Bitmap& keep) const;

  /// Takes one object out of this index: its membership, every value
  /// recorded for it (container elements, links of its children), and its
  /// item slot, which gets the placeholder (so views taken before keep their
  /// rule: a slot filled later is never shown). False, changing nothing, when
  /// `id` is not a member. The caller holds the object's attribute map (and
  /// the nesting lock when a value may nest); `attributes` are its values.
  /// On failure nothing has changed. `list`: the object's membership list,
  /// when the caller holds it.
  bool remove_object(IndexLink self_link, uint32_t id, const AttributeMap& attributes,
                     MembershipList* list = nullptr) const;

  /// Records (owner, child) in a map's relation, held by the caller; false
  /// when it was there. On failure nothing has changed.
  static bool register_path(M2MU32& relation, uint32_t owner, uint32_t child) {
    return relation.add_pair(owner, child);
  }

  /// Merges `other` into this index (other is only read). `self_link` is a
  /// weak pointer to this index, registered in the taken-over objects.
  void union_with(const IndexLink& self_link, const IndexAPI& other) const;


  /// The Python objects of `ids` in ascending id order (new references);
  /// ids without an item slot are skipped, and a slot filled after
  /// `taken_at` gives the placeholder. Needs the GIL.
  static std::vector<PyObject*> collect(const RwLock<ItemTable>& items, const Bitmap& ids,
                                        uint64_t taken_at = UINT64_MAX, size_t limit = SIZE_MAX);
  /// The same for ids in the given order.
  static std::vector<PyObject*> collect_ordered(const RwLock<ItemTable>& items, const std::vector<uint32_t>& ids,
                                                uint64_t taken_at = UINT64_MAX);
  /// How many objects collect() would give for `ids`, without making them.
  /// Needs no GIL (does not wait for it either: callers that hold it read
  /// the table as collect does).
  static uint64_t count(const ItemTable& table, const Bitmap& ids);

 private:
  // add_object_many and union_with without their undo.
  // add_batch moves the items of `batch` (their records: `records`, in the
  // same order) into the item table and empties it.
  void add_batch(const IndexLink& self_link, std::vector<StoredItem>& batch, std::span<Indexable* const> records,
                 std::vector<char>& fresh, ReplacedItems& replaced, size_t& registered, NestingLock& nesting) const;
  void merge(const IndexLink& self_link, const IndexAPI& other) const;
  // Installs an empty map for `attribute` unless there is one.
  void install_map(const IndexLink& self_link, uint32_t attribute) const;
  // Narrows this level to `keep` (`dropped`: the members that leave), inside
  // a Completion.
  void narrow_level(const Bitmap& keep, const Bitmap& dropped) const;

  /// The destructor's side-by-side part (see ~IndexAPI).
  void free_side_by_side();

  mutable std::once_flag reach_once_;
  mutable std::shared_ptr<IndexAPI> reach_;
  mutable std::atomic<bool> reach_ready_{false};
};

/// A hold of the process-wide nesting lock (or none): movable, released at
/// the end of its life or by unlock().
class NestingLock {
 public:
  NestingLock() = default;
  NestingLock(NestingLock&& o) noexcept : lock_(std::move(o.lock_)) {}
  NestingLock& operator=(NestingLock&& o) noexcept;
  NestingLock(const NestingLock&) = delete;
  NestingLock& operator=(const NestingLock&) = delete;
  ~NestingLock() { unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }
  void unlock();

 private:
  friend NestingLock lock_nesting();
  std::unique_lock<std::recursive_mutex> lock_;
};

/// Serialises the operations that lock more than one object at a time
/// (those that link or unlink child objects), so that two threads can never
/// hold one object each while waiting for the other's. Recursive; taken
/// without the GIL and before any object lock.
NestingLock lock_nesting();
/// True when a value can make its owner lock another object when it is
/// indexed or unindexed (an indexable, or a container that may hold one).
inline bool may_nest(const PyValue& v) { return v.kind() == CastKind::Ind || v.kind() == CastKind::Iterable; }
bool may_nest(const AttributeMap& map);

/// Marks, for the current thread, the objects whose attribute map (and maybe
/// membership list) this thread holds while it indexes them. An object
/// reached again through its own values (a reference cycle) enters or leaves
/// a reach with the map held here instead of locking it again; during an
/// assignment, with the value being assigned in place of the one the map
/// still holds (`assign`).
class BusyObject {
 public:
  BusyObject(uint32_t id, const AttributeMap* attributes, MembershipList* list = nullptr);
  ~BusyObject();
  BusyObject(const BusyObject&) = delete;
  BusyObject& operator=(const BusyObject&) = delete;

  /// Indexes that hold the object take `value` for `attribute` (an
  /// assignment in progress; the map gets it once every index has).
  void assign(uint32_t attribute, const PyValue* value);
  /// The assignment is being taken back: indexes hold the map's value
  /// again, except those the object entered with the new one meanwhile.
  /// `reverted`: an index that was given the map's value back.
  void undoing();
  void reverted(const IndexAPI* index);
  /// The indexes that still hold the assigned value (entered with it, and
  /// not reverted), each once; the mark forgets them.
  absl::InlinedVector<std::shared_ptr<IndexAPI>, 2> take_holding_new();

  struct Entry {
    uint32_t id;
    const AttributeMap* attributes;
    MembershipList* list;
    uint32_t attribute = HeldValues::kNoAttribute;
    const PyValue* value = nullptr;
    bool undoing = false;
    /// Indexes the object entered with `value` while not undoing.
    absl::InlinedVector<std::shared_ptr<IndexAPI>, 2> holds_new;
  };
  /// The entry of `id` if this thread holds it, else null.
  static Entry* find(uint32_t id);
  /// What `index` holds (or is to take) for a busy object.
  static HeldValues values_for(const Entry& entry, const IndexAPI* index);
  static MembershipList* list_of(const Entry& entry);
  /// The object entered / left `index` while busy.
  static void entered(Entry& entry, const std::shared_ptr<IndexAPI>& index);
  static void left(Entry& entry, const IndexAPI* index);

 private:
  Entry entry_;
};

}  // namespace qm

// Settling reaches (index_reach.cpp). Linking and unlinking a child (query.h)
// only records the pair and counts it in the reach; an object whose count
// crosses zero is queued on its thread. Settling brings each queued object in (it has pairs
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
// counted as suspects; when a reach has half as many of them as it had pairs
// at its last sweep (and at least 64), settling sweeps it: what the members
// no longer reach leaves. A narrowing sweeps at once.
//
// All of this runs under the nesting lock.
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
/// Empty when the reach of `index` (if any) agrees with the relations of
/// the maps of both: each object is counted with exactly the pairs that
/// name it, the counted objects are its members, each member has its item,
/// every relation is valid, every owner is a member or a masked id, and
/// container elements are recorded from the containers their owners hold.
/// Otherwise the first disagreement found. Takes each table's lock in
/// turn; meant for tests, with nothing else running.
std::string problems(const IndexAPI& index);

}  // namespace qm::reach
