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

TEST(IndexableRecord, CopiesShareMapAndListButNotTheId) {
  Ref kwargs = Ref::steal(Py_BuildValue("{s:i}", "a", 1));
  Ref o = make(kwargs.get());
  const Indexable& owner = record_of(o.get());
  EXPECT_TRUE(owner.owns_id);
  {
    Indexable copy = owner.unowned_copy();
    EXPECT_FALSE(copy.owns_id);
    EXPECT_EQ(copy.attributes, owner.attributes);
    EXPECT_EQ(copy.indexes, owner.indexes);
    EXPECT_EQ(copy.id, owner.id);
  }
  // Dropping the copy did not free the id: a new object gets another one.
  Ref other = make();
  EXPECT_NE(id_of(other), owner.id);
}

}  // namespace
}  // namespace qm
