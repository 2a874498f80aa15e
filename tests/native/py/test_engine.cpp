// The engine index driven directly: item table and placeholders, attribute
// table growth, masked ids of container elements, the owner/child relation,
// and the release of masked ids.
#include "index/core/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "binding/gil.h"
#include "binding/ref.h"
#include "index/core/id_alloc.h"
#include "index/classify.h"
#include "index/core/structures/string_interner/string_interner.h"
#include "index/indexable.h"
#include "index/interfaces/index.h"
#include "util/engine_gate.h"
#include "util/oom.h"
#include "engine_objects.h"

namespace qm {
namespace {

using namespace testing;

// Looks the map up by interned name. A missing map records a test failure and yields one shared
// empty map, so the test goes on without following a null pointer. The read guard on the table
// ends with this call, so the reference is good only while the attribute keeps its map. Look it up
// again after a change that may take out the attribute's last value.
QueryMap& map_of(const IndexAPI& index, const char* name) {
  const uint32_t attribute = intern(name);
  auto maps = index.query_maps->read();
  QueryMap* map = find_map(*maps, attribute);
  EXPECT_NE(map, nullptr) << name;
  // Never destroyed: a map's destructor takes its locks, and at exit the
  // thread's lock-order record may already be gone.
  static QueryMap* const absent = QueryMap::make(IndexLink()).release();
  return map != nullptr ? *map : *absent;
}

// Reports a missing map without failing the test, for the checks where the map is meant to be
// gone. map_of would count that as a failure.
bool has_map(const IndexAPI& index, const char* name) {
  return find_map(*index.query_maps->read(), intern(name)) != nullptr;
}

// Returns a copy, so a test can compare the ids from before a change with those found after it.
std::vector<uint32_t> masked_ids(const QueryMap& map) {
  std::vector<uint32_t> out;
  for (uint32_t id : *map.masked.read()) out.push_back(id);
  return out;
}

TEST(EngineIndex, NewIndexIsEmptyAndRemovalFromItIsHarmless) {
  auto index = new_index();
  EXPECT_TRUE(index->query_maps->read()->empty());
  EXPECT_TRUE(index->items->read()->empty());
  EXPECT_TRUE(index->allowed->read()->is_empty());
  EXPECT_EQ(index->reach_if_any(), nullptr);
  EXPECT_TRUE(index->parent.expired());
  // The attribute has no map, so the removal has nothing to find, and it must not install a map on
  // the way: the table is checked to be empty again below.
  py::without_gil([&] { index->remove_index(1, intern("engine_never"), PyValue::of_int(1)); });
  EXPECT_TRUE(index->query_maps->read()->empty());
}

TEST(EngineIndex, ItemTableUpToALargeIdHoldsPlaceholders) {
  // Every object made stays in this vector. A released object gives its id back to be handed out
  // again, so without the vector the ids would not climb to 1000.
  std::vector<Ref> made;
  while (made.empty() || id_of(made.back()) < 1000) made.push_back(make());
  const Ref& obj = made.back();
  set(obj, "engine_v", "1");
  const uint32_t id = id_of(obj);
  auto index = new_index();
  for (int round = 0; round < 2; ++round) {  // adding twice changes nothing
    add(index, obj);
    {
      auto items = index->items->read();
      // An id is used directly as the slot number, so the table reaches exactly one past the
      // largest id: id 1000 gives 1001 slots.
      ASSERT_EQ(items->size(), static_cast<size_t>(id) + 1);
      EXPECT_EQ(items->validate(), "");
      // One object against a thousand slots: only its slot takes room.
      EXPECT_EQ(items->held(), 1u);
      EXPECT_FALSE(items->is_dense());
      // With at least 1001 slots, even two bytes for each would come to 2002, so this bound rules
      // out storage that grows with the slot count.
      EXPECT_LT(items->heap_bytes(), 1024u);
      for (uint32_t slot = 0; slot < id; ++slot) ASSERT_TRUE((*items)[slot].is_placeholder()) << slot;
      EXPECT_FALSE((*items)[id].is_placeholder());
      EXPECT_EQ((*items)[id].py_object->get(), obj.get());
      EXPECT_EQ((*items)[id].indexable->id, id);
      EXPECT_EQ((*items)[id].indexable.get(), &record_of(obj.get()));  // shared, not copied
    }
    auto allowed = index->allowed->read();
    EXPECT_EQ(allowed->cardinality(), 1u);
    EXPECT_TRUE(allowed->contains(id));
  }
}

// A dense table keeps its placeholder slots blank: reading them gives the
// whole placeholder, the raw slots show its object, and filling, emptying,
// growing and dropping the table leave the placeholder's count as it was.
TEST(EngineIndex, DenseTableSlotsOfThePlaceholderCountNoReference) {
  const long before = placeholder_item().py_object.use_count();
  std::vector<Ref> made;
  for (int k = 0; k < 40; ++k) made.push_back(make());
  {
    ItemTable table;
    table.grow(64);
    for (const Ref& obj : made) {
      const uint32_t id = static_cast<uint32_t>(&obj - made.data());
      EXPECT_TRUE(table.exchange(id, item_of(obj.get())).is_placeholder());
    }
    ASSERT_TRUE(table.is_dense());
    table.grow(128);
    // Emptying a slot hands its object back and leaves the slot blank.
    EXPECT_EQ(table.exchange(3, placeholder_item()).object, made[3].get());
    EXPECT_TRUE(table.exchange(3, placeholder_item()).is_placeholder());
    EXPECT_EQ(table.validate(), "");
    EXPECT_EQ(table.held(), 39u);
    for (uint32_t id : {3u, 40u, 100u, 127u}) {
      EXPECT_TRUE(table[id].is_placeholder()) << id;
      EXPECT_EQ(table[id].py_object, placeholder_item().py_object) << id;
      EXPECT_EQ(table.dense_slots()[id].object, placeholder_object()) << id;
      EXPECT_EQ(table.dense_slots()[id].joined, 0u) << id;
    }
    EXPECT_EQ(table[4].object, made[4].get());
    size_t held = 0;
    table.for_each_held([&](uint32_t, const StoredItem& item) { held += item.is_placeholder() ? 0 : 1; });
    EXPECT_EQ(held, 39u);
    table.compact();  // still dense: most slots hold an object
    EXPECT_TRUE(table.is_dense());
  }
  EXPECT_EQ(placeholder_item().py_object.use_count(), before);
}

TEST(EngineIndex, AttributeTableHoldsOnlyTheAttributesWithValues) {
  const uint32_t low = intern("engine_slot_low");
  const uint32_t high = intern("engine_slot_high");
  // The test rests on this order. The first value goes under the higher id, so a table with a slot
  // for each id up to the highest would also have one for the lower id. The size of 1 below shows
  // that it has none.
  ASSERT_LT(low, high);
  auto index = new_index();
  // The index is passed to its own method as a shared pointer too; the parent of the new map and
  // the parent of its nested index must both lead back to it.
  py::without_gil([&] { index->add_index(index, 7, high, PyValue::of_int(3)); });
  {
    auto maps = index->query_maps->read();
    ASSERT_EQ(maps->size(), 1u);
    EXPECT_EQ(find_map(*maps, low), nullptr);
    const QueryMap& made = *find_map(*maps, high);
    EXPECT_EQ(made.parent.lock(), index);
    EXPECT_EQ(made.items, index->items);
    EXPECT_EQ(made.nested()->parent.lock(), index);
    EXPECT_FALSE(made.holds_nothing());
  }
  // A first value under another attribute installs its map beside.
  py::without_gil([&] { index->add_index(index, 7, low, PyValue::of_str("s")); });
  {
    auto maps = index->query_maps->read();
    EXPECT_EQ(maps->size(), 2u);
    EXPECT_EQ(map_of(*index, "engine_slot_low").parent.lock(), index);
    EXPECT_FALSE(map_of(*index, "engine_slot_low").holds_nothing());
  }
  // The last value leaving drops the map; the other attribute keeps its own.
  py::without_gil([&] { index->remove_index(7, low, PyValue::of_str("s")); });
  auto maps = index->query_maps->read();
  EXPECT_EQ(maps->size(), 1u);
  EXPECT_EQ(find_map(*maps, low), nullptr);
  EXPECT_NE(find_map(*maps, high), nullptr);
}

TEST(EngineIndex, ListElementsTakeOneMaskedIdEach) {
  Ref obj = make();
  set(obj, "engine_tags", "[1, 'a', 1]");
  auto index = new_index();
  add(index, obj);
  const QueryMap& map = map_of(*index, "engine_tags");
  const std::vector<uint32_t> masked = masked_ids(map);
  // Equal values are not merged here: 1, 'a' and 1 are two distinct values but three elements, so
  // three ids.
  ASSERT_EQ(masked.size(), 3u);
  auto owners = map.masked_to_owner.read();
  for (uint32_t m : masked) {
    EXPECT_NE(m, id_of(obj));
    EXPECT_EQ(owners->owner_of(m), id_of(obj));
  }
  ASSERT_NE(owners->elements_of(id_of(obj)), nullptr);
  // This refers into the relation, so the owners guard above has to stay in scope while the
  // elements are read.
  const OwnedElements& elements = *owners->elements_of(id_of(obj));
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements.element(0).kind(), CastKind::Int);
  EXPECT_EQ(elements.element(1).kind(), CastKind::Str);
  EXPECT_EQ(elements.element(2).kind(), CastKind::Int);
  EXPECT_NE(elements.masked_id(0), elements.masked_id(2));  // the two 1s are separate elements
}

TEST(EngineIndex, AddingAnObjectAgainRecordsItsElementsOnce) {
  Ref obj = make();
  set(obj, "engine_again", "[1, [2, 3]]");
  auto index = new_index();
  add(index, obj);
  const std::vector<uint32_t> first = masked_ids(map_of(*index, "engine_again"));
  // Counted at every depth: 1, the inner list, 2 and 3.
  ASSERT_EQ(first.size(), 4u);
  add(index, obj);
  add(index, obj);
  const QueryMap& map = map_of(*index, "engine_again");
  // The ids themselves must match, not just their number: replacing the four elements with four
  // new ones would also leave a count of 4.
  EXPECT_EQ(masked_ids(map), first);
  EXPECT_EQ(map.masked_to_owner.read()->element_count(), 4u);
  EXPECT_EQ(map.masked_to_owner.read()->validate(), "");
  set(obj, "engine_again", "5");
  // Looked up anew instead of through the earlier reference, because the reassignment takes out
  // the old value and the map may have been replaced. The value 5 has no elements, so a map is
  // there but its masked set is empty.
  EXPECT_TRUE(map_of(*index, "engine_again").masked.read()->is_empty());
  EXPECT_TRUE(map_of(*index, "engine_again").masked_to_owner.read()->empty());
}

TEST(EngineIndex, NestedListElementIsOwnedByTheInnerList) {
  Ref obj = make();
  set(obj, "engine_deep", "[[1]]");
  auto index = new_index();
  add(index, obj);
  const QueryMap& map = map_of(*index, "engine_deep");
  ASSERT_EQ(masked_ids(map).size(), 2u);
  auto owners = map.masked_to_owner.read();
  ASSERT_NE(owners->elements_of(id_of(obj)), nullptr);
  const OwnedElements& outer = *owners->elements_of(id_of(obj));
  ASSERT_EQ(outer.size(), 1u);
  const uint32_t inner_list = outer.masked_id(0);
  EXPECT_EQ(outer.element(0).kind(), CastKind::Iterable);
  EXPECT_EQ(owners->owner_of(inner_list), id_of(obj));
  ASSERT_NE(owners->elements_of(inner_list), nullptr);
  // A masked id can be an owner in its turn. The relation records the direct container only, so
  // getting from the 1 to the object takes two steps: the 1 to the inner list, then the inner list
  // to obj.
  const OwnedElements& inner = *owners->elements_of(inner_list);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(owners->owner_of(inner.masked_id(0)), inner_list);
  EXPECT_EQ(owners->validate(), "");
}

// A removal that fails after unlinking a child links it back: the undo takes
// the relation before the reach's counts, as linking always does (the lock
// order check of this build stops the test otherwise). Every failure leaves
// the pair and the child in the reach.
TEST(EngineIndex, AFailedRemovalLinksItsChildBackInLockOrder) {
  Ref x = make(), y = make();
  set(y, "name", "'y'");
  set(y, "engine_tags", "['a', 'b']");
  set(x, "engine_undo", y.get());
  int failures = 0;
  // Each round lets the removal get further before an allocation fails, until one round meets no
  // injected failure. The index is built afresh each time because a removal that succeeds has
  // emptied the last one.
  for (uint64_t n = 0; n < 10000; ++n) {
    auto index = new_index();
    add(index, x);
    // The reach and the relation are taken before the removal. When it succeeds the map is
    // dropped, and map_of could no longer lead to them for the checks below.
    const std::shared_ptr<IndexAPI> reach = map_of(*index, "engine_undo").nested();
    const SharedRelation relation = map_of(*index, "engine_undo").relation;
    bool failed = false;
    {
      py::DeferScope defer;
      py::without_gil([&] {
        SharedEngineGuard gate;
        // Armed only once the gate is held, so the injected failure falls in the removal and not
        // in entering the gate.
        oom::arm(oom::Source::New, n, false);
        try {
          index->remove_one(index, record_of(x.get()));
        } catch (const OutOfMemory&) {
          failed = true;
        }
      });
    }
    const uint64_t injected = oom::injected(oom::Source::New);
    oom::disarm();
    // One flag states both outcomes. After a failure the pair, the map, the child in the reach and
    // the member must all still be there; after a success all four must be gone. A half-done
    // removal breaks at least one of the checks.
    EXPECT_EQ(relation->read()->has_pair(id_of(x), id_of(y)), failed) << n;
    EXPECT_EQ(has_map(*index, "engine_undo"), failed) << n;
    EXPECT_EQ(reach->allowed->read()->contains(id_of(y)), failed) << n;
    EXPECT_EQ(index->allowed->read()->contains(id_of(x)), failed) << n;
    failures += failed;
    if (injected == 0) break;
  }
  // Without this the test would pass with nothing tried, should the very first round meet no
  // injected failure and leave the loop.
  EXPECT_GT(failures, 0);
}

TEST(EngineIndex, SharedChildKeepsOnePairPerOwner) {
  Ref x = make(), z = make(), y = make();
  set(y, "name", "'y'");
  set(x, "engine_a", y.get());
  set(z, "engine_a", y.get());
  auto index = new_index();
  add(index, x);
  add(index, z);
  // This reference serves the whole test, since x or z has a value under the attribute at every
  // step and the map is never left empty.
  const QueryMap& map = map_of(*index, "engine_a");
  const std::shared_ptr<IndexAPI> nested = map.nested();
  // Takes a fresh guard for each count and drops it at once, so none is held across the
  // assignments that change the relation.
  auto pairs = [&] { return map.relation->read()->pair_count(); };
  {
    auto relation = map.relation->read();
    EXPECT_TRUE(relation->has_pair(id_of(x), id_of(y)));
    EXPECT_TRUE(relation->has_pair(id_of(z), id_of(y)));
    EXPECT_EQ(relation->owner_count(id_of(y)), 2u);
    EXPECT_EQ(relation->validate(), "");
  }
  EXPECT_EQ(pairs(), 2u);
  // Two pairs but one member: the reach holds y once, however many owners point to it.
  EXPECT_EQ(nested->allowed->read()->cardinality(), 1u);
  EXPECT_TRUE(nested->allowed->read()->contains(id_of(y)));

  set(x, "engine_a", "5");
  {
    auto relation = map.relation->read();
    EXPECT_FALSE(relation->has_pair(id_of(x), id_of(y)));
    EXPECT_TRUE(relation->has_pair(id_of(z), id_of(y)));
    EXPECT_EQ(relation->validate(), "");
  }
  // The pair from z still stands, so y must stay in the reach; only the loss of the last pair,
  // below, takes it out.
  EXPECT_TRUE(nested->allowed->read()->contains(id_of(y)));

  set(z, "engine_a", "6");
  EXPECT_EQ(pairs(), 0u);
  EXPECT_FALSE(nested->allowed->read()->contains(id_of(y)));
  auto items = nested->items->read();
  // The table keeps its length when y leaves and the slot turns into a placeholder. The check also
  // guards the subscript that follows.
  ASSERT_GT(items->size(), id_of(y));
  EXPECT_TRUE((*items)[id_of(y)].is_placeholder());
}

// What Index.remove_object does: the object's list and map held, the
// nesting lock first, the GIL released.
bool remove(const std::shared_ptr<IndexAPI>& index, const Ref& obj) {
  // Declared outside the call that releases the GIL, so it ends after the GIL is held again.
  py::DeferScope defer;
  return py::without_gil([&] { return index->remove_one(index, record_of(obj.get())); });
}

TEST(EngineIndex, RemovingAnObjectTakesOutItsValuesElementsAndChildren) {
  Ref kid = make(), shared = make(), owner = make(), other = make();
  set(kid, "name", "'kid'");
  set(shared, "name", "'shared'");
  set(owner, "engine_r", kid.get());
  set(owner, "engine_rl", eval("[1, 'x', (2,)]").get());
  set(owner, "engine_rn", "3");
  set(other, "engine_r", shared.get());
  set(owner, "engine_rs", shared.get());
  set(other, "engine_rs", shared.get());
  auto index = new_index();
  add(index, owner);
  add(index, other);
  EXPECT_FALSE(remove(index, kid)) << "a child is not a member";
  EXPECT_TRUE(remove(index, owner));
  EXPECT_FALSE(remove(index, owner)) << "already removed";
  EXPECT_FALSE(index->allowed->read()->contains(id_of(owner)));
  EXPECT_TRUE((*index->items->read())[id_of(owner)].is_placeholder());
  // Its container elements and their masked ids are gone, and with them the
  // maps of the attributes only it had.
  EXPECT_FALSE(has_map(*index, "engine_rl"));
  EXPECT_FALSE(has_map(*index, "engine_rn"));
  // A child only it held leaves the reach; a shared one stays for the other owner.
  const std::shared_ptr<IndexAPI> kids = map_of(*index, "engine_r").nested();
  // kid had one owner, through engine_r. shared was held by owner through engine_rs and by other
  // through both attributes, so other still keeps it in.
  EXPECT_FALSE(kids->allowed->read()->contains(id_of(kid)));
  EXPECT_TRUE(kids->allowed->read()->contains(id_of(shared)));
  const std::shared_ptr<IndexAPI> sharers = map_of(*index, "engine_rs").nested();
  EXPECT_EQ(sharers, kids) << "one reach per index";
  {
    auto relation = map_of(*index, "engine_rs").relation->read();
    EXPECT_FALSE(relation->has_pair(id_of(owner), id_of(shared)));
    EXPECT_TRUE(relation->has_pair(id_of(other), id_of(shared)));
    EXPECT_EQ(relation->validate(), "");
  }
  EXPECT_TRUE(sharers->allowed->read()->contains(id_of(shared)));
  // Added again, everything is back.
  add(index, owner);
  // The four are 1, 'x', the tuple and the 2 inside it.
  EXPECT_EQ(map_of(*index, "engine_rl").masked.read()->cardinality(), 4u);
  // Checked through the pointer taken before the object was added again, so kid has to come back
  // to that same reach and not to a new one.
  EXPECT_TRUE(kids->allowed->read()->contains(id_of(kid)));
  EXPECT_TRUE(map_of(*index, "engine_rs").relation->read()->has_pair(id_of(owner), id_of(shared)));
}

// Narrowing to x drops y: every entry that only y's values held goes with
// it (exact keys hold Python objects, so a key left behind keeps its value
// alive), and what x still holds stays.
TEST(EngineIndex, NarrowingErasesEveryEntryOnlyDroppedObjectsHeld) {
  Ref x = make(), y = make(), cx = make(), cy = make();
  Ref shared = eval("object()");
  set(cx, "name", "'cx'");
  set(cy, "name", "'cy'");
  set(x, "narrow_opaque", "object()");
  set(y, "narrow_opaque", "object()");
  set(x, "narrow_shared", shared.get());
  set(y, "narrow_shared", shared.get());
  set(x, "narrow_child", cx.get());
  set(y, "narrow_child", cy.get());
  set(x, "narrow_list", "[object(), '']");
  set(y, "narrow_list", "[object(), 3, [object()]]");
  set(y, "narrow_empty", "''");
  auto index = new_index();
  add(index, x);
  add(index, y);
  // x brings its object() and ''; y brings its object() and the one in its inner list. The 3 and
  // the inner list itself add no exact key.
  ASSERT_EQ(map_of(*index, "narrow_list").exact.entry_count(), 4u);

  const uint32_t kept_id = id_of(x);
  const Bitmap keep = Bitmap::from_ids(std::span<const uint32_t>(&kept_id, 1));
  {
    py::DeferScope defer;
    py::without_gil([&] { index->keep_only_from_bitmap(keep); });
  }
  py::drain_deferred_decrefs();

  EXPECT_EQ(map_of(*index, "narrow_opaque").exact.entry_count(), 1u);
  // Both objects held this key, so narrowing must keep the entry and take only y out of it.
  EXPECT_EQ(map_of(*index, "narrow_shared").exact.get(classify_value(shared.get()))->cardinality(), 1u);
  EXPECT_EQ(map_of(*index, "narrow_child").exact.entry_count(), 1u);
  EXPECT_EQ(map_of(*index, "narrow_list").exact.entry_count(), 2u);  // x's object() and ''
  // Only y had this attribute, yet map_of must still find its map: narrowing empties the map but
  // leaves it in the table, whereas removing an object drops a map left with nothing.
  EXPECT_EQ(map_of(*index, "narrow_empty").exact.entry_count(), 0u);
  const QueryMap& list = map_of(*index, "narrow_list");
  // Six ids before: two for x's elements and four for y's, counting the inner list and its object.
  // Only x's two remain.
  EXPECT_EQ(masked_ids(list).size(), 2u);
  {
    auto owners = list.masked_to_owner.read();
    EXPECT_EQ(owners->element_count(), 2u);
    // This counts owners, not elements. Before narrowing there were three: x, y and y's inner
    // list.
    ASSERT_EQ(owners->size(), 1u);
    EXPECT_NE(owners->elements_of(kept_id), nullptr);
    EXPECT_EQ(owners->validate(), "");
  }
  const std::shared_ptr<IndexAPI> nested = map_of(*index, "narrow_child").nested();
  EXPECT_EQ(map_of(*index, "narrow_child").relation->read()->pair_count(), 1u);
  EXPECT_TRUE(map_of(*index, "narrow_child").relation->read()->has_pair(kept_id, id_of(cx)));
  EXPECT_EQ(nested->allowed->read()->cardinality(), 1u);
  EXPECT_TRUE((*nested->items->read())[id_of(cy)].is_placeholder());
  EXPECT_TRUE((*index->items->read())[id_of(y)].is_placeholder());
}

TEST(EngineIndex, ReassigningAContainerFreesItsMaskedIds) {
  Ref obj = make();
  set(obj, "engine_list", "[1, 2, 3]");
  auto index = new_index();
  add(index, obj);
  const QueryMap& map = map_of(*index, "engine_list");
  std::vector<uint32_t> freed = masked_ids(map);
  ASSERT_EQ(freed.size(), 3u);
  set(obj, "engine_list", "5");
  EXPECT_TRUE(map_of(*index, "engine_list").masked.read()->is_empty());
  EXPECT_TRUE(map_of(*index, "engine_list").masked_to_owner.read()->empty());
  // Freed ids are handed out again last in, first out, so the next three allocations must return
  // the three just freed. All three are taken before any is given back, as otherwise the same id
  // would come up each time. Both lists are sorted because the order of reuse may differ.
  std::vector<uint32_t> again;
  for (int i = 0; i < 3; ++i) again.push_back(allocate_id());
  for (uint32_t id : again) free_id(id);
  std::sort(freed.begin(), freed.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, freed);
}

TEST(EngineIndex, RepeatedListReassignmentReusesIds) {
  Ref obj = make();
  auto index = new_index();
  set(obj, "engine_churn", "[1, [2, 3], 'x']");
  add(index, obj);
  // Allocating an id and freeing it at once shows where the allocator stands without using
  // anything up.
  const uint32_t ceiling = allocate_id();
  free_id(ceiling);
  Ref value = eval("[1, [2, 3], 'x']");
  // Each assignment needs five masked ids, so leaking them would use up about 50000 over the loop,
  // far beyond the slack of 16 allowed below.
  for (int i = 0; i < 10000; ++i) set(obj, "engine_churn", value.get());
  std::vector<uint32_t> masked = masked_ids(map_of(*index, "engine_churn"));
  ASSERT_EQ(masked.size(), 5u);
  for (uint32_t m : masked) EXPECT_LE(m, ceiling + 16);
  const uint32_t next = allocate_id();
  free_id(next);
  EXPECT_LE(next, ceiling + 16);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(EngineIds, DroppingAnIndexGivesBackItsMaskedIds) {
  // A list value takes one masked id per element; dropping the index frees them.
  py::Ref kwargs = py::Ref::steal(Py_BuildValue("{s:[i,i,i]}", "dropped_list", 1, 2, 3));
  py::Ref args = py::Ref::steal(PyTuple_New(0));
  py::Ref obj = py::Ref::steal(PyObject_Call(indexable_type_object(), args.get(), kwargs.get()));
  ASSERT_TRUE(obj);
  const uint32_t first = allocate_id();
  free_id(first);
  for (int round = 0; round < 50; ++round) {
    auto index = new_index();
    const Indexable& record = record_of(obj.get());
    StoredItem item = item_of(obj.get());
    py::AllowThreads nogil;
    index->add_object(index, record.id, std::move(item), record.attributes.lock());
  }
  py::drain_deferred_decrefs();
  // Every round's three element ids came back: the allocator is where it was,
  // and hands them out again ascending (the bitmaps append them).
  uint32_t next[3];
  for (uint32_t& id : next) id = allocate_id();
  EXPECT_LE(next[0], first + 3);
  EXPECT_LT(next[0], next[1]);
  EXPECT_LT(next[1], next[2]);
  for (uint32_t id : next) free_id(id);
}

// A bulk writer's exact values go in grouped by value: the same sets as one
// insert_exact each, values sharing a hash (equal Python hashes, different
// objects), indexables (told apart by their hash alone) and ids given twice
// included.
TEST(EngineIndex, ExactValuesGoInGroupedAsOneByOne) {
  eval("exec('class SameHash:\\n    def __hash__(self): return 7', globals())");
  py::Ref args = py::Ref::steal(PyTuple_New(0));
  std::vector<PyValue> values;
  for (int k = 0; k < 40; ++k) {
    if (k % 5 == 1) {
      py::Ref obj = py::Ref::steal(PyObject_Call(indexable_type_object(), args.get(), nullptr));
      ASSERT_TRUE(obj);
      values.push_back(classify_value(obj.get()));
      ASSERT_EQ(values.back().kind(), CastKind::Ind);
    } else {
      values.push_back(classify_value(eval(k % 4 == 0 ? "SameHash()" : "object()").get()));
    }
  }
  ASSERT_EQ(values[0].hash(), values[4].hash());  // the grouping meets values it must tell apart
  ASSERT_FALSE(values[0] == values[4]);
  std::vector<QueryMap::QueuedExact> queued;
  for (uint32_t id = 1; id <= 3000; ++id) {
    queued.emplace_back(values[(id * 7) % values.size()], id);
    if (id % 97 == 0) queued.emplace_back(values[(id * 7) % values.size()], id);
  }
  std::unique_ptr<QueryMap> grouped = QueryMap::make_default(), single = QueryMap::make_default();
  grouped->insert_exact_many(queued);
  for (const QueryMap::QueuedExact& q : queued) single->insert_exact(*q.value, q.id);
  ASSERT_EQ(grouped->exact.entry_count(), values.size());
  for (const PyValue& value : values) {
    auto a = grouped->exact.existing_shard(value.hash());
    const auto found = (*a)->find(value);
    ASSERT_NE(found, (*a)->end());
    const Bitmap got = found->second.to_bitmap();
    a.reset();
    auto b = single->exact.existing_shard(value.hash());
    EXPECT_EQ(got, (*b)->find(value)->second.to_bitmap());
    EXPECT_EQ(got.cardinality(), 75u);
  }
}

// A bulk load records a run of containers at once: ascending masked ids in
// the run's order, a record per owner, none for an empty container nor for
// an owner recorded from the same container before. A failed allocation
// anywhere leaves each owner whole or unrecorded, and the records valid.
TEST(EngineIndex, ARunOfContainersIsRecordedAtOnce) {
  const PyValue pair = classify_value(eval("['a', 'b']").get());
  const PyValue none = classify_value(eval("[]").get());
  const PyValue three = classify_value(eval("('c', 1, [2])").get());
  const std::vector<uint32_t> owners = {101, 102, 103, 101, 104};
  const std::vector<const CastValue*> containers = {&pair.cast, &none.cast, &three.cast, &pair.cast, &pair.cast};
  const std::vector<uint32_t> counts = {2, 0, 3, 2, 2};
  for (const oom::Source source : {oom::Source::New, oom::Source::Bitmap}) {
    int failures = 0;
    for (uint64_t n = 0; n < 1000; ++n) {
      std::unique_ptr<QueryMap> map = QueryMap::make_default();
      std::vector<uint32_t> ids;
      std::vector<char> recorded;
      bool failed = false;
      oom::arm(source, n, false);
      try {
        map->record_containers(owners, containers, counts, ids, recorded);
      } catch (const OutOfMemory&) {
        failed = true;
      }
      const uint64_t injected = oom::injected(source);
      oom::disarm();
      auto held = map->masked_to_owner.read();
      ASSERT_EQ(held->validate(), "") << n;
      if (!failed) {
        EXPECT_EQ(recorded, (std::vector<char>{1, 0, 1, 0, 1}));
        ASSERT_EQ(ids.size(), 9u);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(held->elements_of(101)->masked_ids()[0], ids[0]);
        EXPECT_EQ(held->elements_of(103)->masked_id(2), ids[4]);
        EXPECT_EQ(held->elements_of(104)->masked_ids()[1], ids[8]);
        EXPECT_EQ(held->elements_of(102), nullptr);
        EXPECT_EQ(map->masked.read()->cardinality(), 7u);
      }
      for (size_t k = 0; k < owners.size(); ++k) {
        // An owner is recorded whole, with ids of its own, or not at all.
        const OwnedElements* record = held->elements_of(owners[k]);
        if (record == nullptr) continue;
        ASSERT_EQ(record->size(), containers[k]->as_iterable()->elements().size());
        for (uint32_t id : record->masked_ids()) EXPECT_EQ(held->owner_of(id), owners[k]);
      }
      failures += failed;
      if (injected == 0) break;
    }
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
}  // namespace qm
