#include "index/indexable.h"

#include <gtest/gtest.h>

#include "binding/ref.h"

namespace qm {
namespace {

using py::Ref;

Ref make(PyObject* kwargs = nullptr) {
  Ref args = Ref::steal(PyTuple_New(0));
  Ref o = Ref::steal(PyObject_Call(indexable_type_object(), args.get(), kwargs));
  EXPECT_TRUE(o);
  return o;
}

uint32_t id_of(const Ref& o) { return record_of(o.get()).id; }

TEST(IndexableIds, LastReleasedFirstReused) {
  Ref a = make(), b = make();
  const uint32_t ida = id_of(a), idb = id_of(b);
  EXPECT_NE(ida, idb);
  b.reset();
  a.reset();
  Ref c = make(), d = make(), e = make();
  EXPECT_EQ(id_of(c), ida);
  EXPECT_EQ(id_of(d), idb);
  EXPECT_NE(id_of(e), ida);
  EXPECT_NE(id_of(e), idb);
}

TEST(IndexableIds, CollectedCycleGivesItsIdBackOnce) {
  for (int shape = 0; shape < 2; ++shape) {
    Ref x = make();
    const uint32_t idx = id_of(x);
    if (shape == 0) {
      ASSERT_EQ(PyObject_SetAttrString(x.get(), "a", x.get()), 0);  // x.a = x
    } else {
      Ref y = make();  // x.a = y, y.b = x
      ASSERT_EQ(PyObject_SetAttrString(x.get(), "a", y.get()), 0);
      ASSERT_EQ(PyObject_SetAttrString(y.get(), "b", x.get()), 0);
    }
    x.reset();
    PyGC_Collect();
    Ref first = make(), second = make();
    EXPECT_EQ(id_of(first) == idx || id_of(second) == idx, true) << "shape " << shape;
    Ref third = make();
    EXPECT_NE(id_of(third), idx) << "shape " << shape;
  }
}

TEST(IndexableRecord, EngineReferencesShareTheRecordAndTheLastOneGivesTheIdBack) {
  Ref kwargs = Ref::steal(Py_BuildValue("{s:i}", "a", 1));
  Ref o = make(kwargs.get());
  const uint32_t id = id_of(o);
  {
    IndexableRef engine_side = record_ref_of(o.get());
    EXPECT_EQ(engine_side.get(), &record_of(o.get()));
    // Dropping a reference frees nothing: a new object gets another id.
    { IndexableRef dropped = engine_side; }
    Ref other = make();
    EXPECT_NE(id_of(other), id);
    // Nor does releasing the object while the engine still holds its record.
    o.reset();
    PyGC_Collect();
    Ref later = make();
    EXPECT_NE(id_of(later), id);
    EXPECT_EQ(engine_side->id, id);
    EXPECT_EQ(engine_side->attributes.unsynchronized().size(), 1u);  // the map lives on with it
  }
  // The last reference gone, the id is the next one handed out (freed ids
  // are reused last in, first out).
  Ref reused = make();
  EXPECT_EQ(id_of(reused), id);
}

}  // namespace
}  // namespace qm
