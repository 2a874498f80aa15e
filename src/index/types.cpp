#include "index/types.h"

#include <atomic>

#include "util/panic.h"

#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"

namespace qm {

namespace {

// numpy's attribute `name` if numpy imports and it is a type; else null.
// Ordinary failures are swallowed (py::clear_ordinary_error).
PyTypeObject* numpy_type(PyObject* numpy, const char* name) {
  if (numpy == nullptr) return nullptr;
  PyObject* attr = PyObject_GetAttrString(numpy, name);
  if (attr == nullptr) {
    py::clear_ordinary_error();
    return nullptr;
  }
  if (!PyType_Check(attr)) {
    Py_DECREF(attr);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(attr);  // kept for the process
}

// Throws PyErrAlready, publishing nothing, when importing numpy (or reading
// it) is interrupted: a later classification builds the tables again.
std::unique_ptr<TypeTables> build_tables() {
  auto t = std::make_unique<TypeTables>();
  t->int_types.push_back(&PyLong_Type);
  t->float_types.push_back(&PyFloat_Type);
  t->str_types.push_back(&PyUnicode_Type);
  t->bool_types.push_back(&PyBool_Type);
  const py::Ref numpy = py::Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) py::clear_ordinary_error();
  if (PyTypeObject* x = numpy_type(numpy.get(), "int64")) t->int_types.push_back(x);
  if (PyTypeObject* x = numpy_type(numpy.get(), "float64")) t->float_types.push_back(x);
  if (PyTypeObject* x = numpy_type(numpy.get(), "str_")) t->str_types.push_back(x);
  if (PyTypeObject* x = numpy_type(numpy.get(), "bool")) t->bool_types.push_back(x);
  return t;
}

}  // namespace

const TypeTables& type_tables() {
  // Importing numpy may release the GIL, so a second thread can get here
  // while the first is still building: never block on a once-flag under the
  // GIL. Both build; the first to publish wins and the other's table is
  // dropped (its type references stay, which is harmless).
  static std::atomic<TypeTables*> tables{nullptr};
  TypeTables* t = tables.load(std::memory_order_acquire);
  if (t != nullptr) return *t;
  std::unique_ptr<TypeTables> built = build_tables();
  if (tables.compare_exchange_strong(t, built.get(), std::memory_order_acq_rel)) return *built.release();
  return *t;
}

bool is_indexable(PyObject* o) {
  PyTypeObject* type = indexable_type();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (Py_TYPE(o) == type) return true;
  const int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(o)), reinterpret_cast<PyObject*>(type));
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

}  // namespace qm
