#pragma once
// Objects and engine indexes for the native tests that drive an engine index
// directly: Python values by expression, Indexable instances, and adding an
// object as Index.add_object does.

#include <gtest/gtest.h>

#include <memory>

#include "binding/gil.h"
#include "binding/ref.h"
#include "index/core/index.h"
#include "index/indexable.h"
#include "index/interfaces/index.h"

namespace qm::testing {

using py::Ref;

/// The value of a Python expression, evaluated in __main__.
inline Ref eval(const char* expr) {
  Ref main = Ref::borrow(PyImport_AddModule("__main__"));
  Ref globals = Ref::borrow(PyModule_GetDict(main.get()));
  Ref obj = Ref::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  if (!obj) PyErr_Print();
  EXPECT_TRUE(obj) << expr;
  return obj;
}

/// A new Indexable without attributes.
inline Ref make() {
  Ref args = Ref::steal(PyTuple_New(0));
  Ref o = Ref::steal(PyObject_Call(indexable_type_object(), args.get(), nullptr));
  EXPECT_TRUE(o);
  return o;
}

/// `obj.name = value` (re-indexing it wherever it is held).
inline void set(const Ref& obj, const char* name, PyObject* value) {
  ASSERT_EQ(PyObject_SetAttrString(obj.get(), name, value), 0) << name;
}
inline void set(const Ref& obj, const char* name, const char* expr) { set(obj, name, eval(expr).get()); }

inline uint32_t id_of(const Ref& o) { return record_of(o.get()).id; }

/// A top-level engine index (the placeholder object installed first).
inline std::shared_ptr<IndexAPI> new_index() {
  ensure_placeholders();
  return std::make_shared<IndexAPI>();
}

/// What Index.add_object does: register, then index with the GIL released.
inline void add(const std::shared_ptr<IndexAPI>& index, const Ref& obj) {
  StoredItem item = item_of(obj.get());
  py::DeferScope defer;
  py::without_gil([&] { index->add_one(index, std::move(item)); });
}

}  // namespace qm::testing
