/*
 * Builds the type on first use, filling the caller's cell only after every step has succeeded.
 */
#include "binding/type_object.h"

namespace qm::py {

PyObject* type_once(PyTypeObject*& cell, PyType_Spec& layout, bool without_doc) {
  if (cell == nullptr) {
    PyObject* type = PyType_FromSpec(&layout);
    if (type == nullptr) return nullptr;
    if (without_doc && PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
      Py_DECREF(type);
      return nullptr;
    }
    cell = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
  }
  // The result is borrowed: the cell keeps the one reference.
  return reinterpret_cast<PyObject*>(cell);
}

}  // namespace qm::py
