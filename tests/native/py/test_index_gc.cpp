// The cycle collector's view of an engine index: which references it
// reports, and emptying it in place.
#include "index/core/index_gc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "binding/gil.h"
#include "binding/ref.h"
#include "index/indexable.h"
#include "index/interfaces/index.h"
#include "util/engine_gate.h"
#include "engine_objects.h"

namespace qm {
namespace {

using namespace testing;

// The objects reported, with repeats.
std::vector<PyObject*> reported(const IndexAPI& index) {
  std::vector<PyObject*> seen;
  traverse_index_references(
      index,
      [](PyObject* o, void* arg) {
        static_cast<std::vector<PyObject*>*>(arg)->push_back(o);
        return 0;
      },
      &seen);
  return seen;
}

size_t times(const std::vector<PyObject*>& seen, const Ref& o) {
  return static_cast<size_t>(std::count(seen.begin(), seen.end(), o.get()));
}

TEST(IndexReferences, OnlyWhatTheIndexAloneHolds) {
  ensure_placeholders();
  Ref x = make(), y = make(), child = make();
  Ref shared = eval("object()"), element = eval("object()"), later = eval("object()");
  set(x, "gc_v", shared.get());
  set(y, "gc_v", shared.get());
  set(x, "gc_child", child.get());
  Ref list = Ref::steal(PyList_New(0));
  PyList_Append(list.get(), element.get());
  set(x, "gc_list", list.get());
  auto index = std::make_shared<IndexAPI>();
  add(index, x);
  add(index, y);

  // Each member's slot holds a handle of its own; every value is shared
  // with the attribute map of an object, which reports it.
  std::vector<PyObject*> seen = reported(*index);
  EXPECT_EQ(times(seen, x), 1u);
  EXPECT_EQ(times(seen, y), 1u);
  EXPECT_EQ(seen.size(), 2u);

  // x lets go of the value its key was made from: the key's handle is now
  // the index's alone (y's map holds a handle of its own on the same object).
  set(x, "gc_v", later.get());
  set(x, "gc_list", Py_None);
  seen = reported(*index);
  EXPECT_EQ(times(seen, shared), 1u);
  EXPECT_EQ(times(seen, element), 0u);  // the list's elements left with it
  EXPECT_EQ(times(seen, later), 0u);
  EXPECT_EQ(times(seen, child), 0u);  // the nested slot shares x's value

  // A second owner of a slot's handle (another index after a merge) makes
  // it nobody's to report.
  auto other = std::make_shared<IndexAPI>();
  {
    py::DeferScope defer;
    py::without_gil([&] {
      ExclusiveEngineGuard gate;  // as Index.union_with: a merge runs alone
      other->union_with(other, *index);
    });
  }
  seen = reported(*index);
  EXPECT_EQ(times(seen, x), 0u);
  EXPECT_EQ(times(seen, y), 0u);
}

TEST(IndexReferences, EmptiedIndexStaysUsable) {
  ensure_placeholders();
  Ref x = make();
  set(x, "gc_n", eval("5").get());
  set(x, "gc_o", eval("object()").get());
  auto index = std::make_shared<IndexAPI>();
  add(index, x);
  const Py_ssize_t held = Py_REFCNT(x.get());

  // Not from inside an engine call: this thread may be changing the tables.
  ASSERT_TRUE(EngineGate::try_enter_shared());
  EXPECT_FALSE(empty_index_if_unused(*index));
  EngineGate::leave_shared();
  EXPECT_TRUE(index->allowed->read()->contains(record_of(x.get()).id));

  EXPECT_TRUE(empty_index_if_unused(*index));
  EXPECT_TRUE(index->allowed->read()->is_empty());
  EXPECT_TRUE(index->items->read()->empty());
  EXPECT_TRUE(index->query_maps->read()->empty());
  EXPECT_EQ(Py_REFCNT(x.get()), held - 1);  // released at once: the GIL is held
  EXPECT_TRUE(reported(*index).empty());

  add(index, x);
  EXPECT_TRUE(index->allowed->read()->contains(record_of(x.get()).id));
  EXPECT_EQ(reported(*index).size(), 1u);
  set(x, "gc_n", eval("6").get());  // the membership list named the index all along
  auto maps = index->query_maps->read();
  EXPECT_FALSE(maps->empty());
}

}  // namespace
}  // namespace qm
