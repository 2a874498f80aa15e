#pragma once
// Indexable: the Python class of the attribute-bearing objects that indexes
// hold. Each instance carries its native record (index/core/record.h).

#include <cstdint>
#include <memory>
#include <optional>

#include "binding/python.h"
#include "binding/ref.h"
#include "index/core/record.h"
#include "index/core/stored_item.h"

namespace qm {

/// The Python object.
struct PyIndexable {
  PyObject_HEAD
  /// Never null while the object is alive: set before the object is
  /// published, dropped only by its deallocation.
  IndexableRef record;
  /// The weak references to the object (the type's weak-list slot).
  PyObject* weaklist;
};

/// The class (created once per process). Needs the GIL.
PyObject* indexable_type_object();

/// The record of an Indexable instance (or subclass instance).
inline const Indexable& record_of(PyObject* o) { return *reinterpret_cast<PyIndexable*>(o)->record; }
/// A new reference to the record of an Indexable instance.
inline IndexableRef record_ref_of(PyObject* o) { return reinterpret_cast<PyIndexable*>(o)->record; }

/// `obj.name = value`: re-indexes the object in every index that holds it,
/// then stores the value; deletion (value null) is refused. The slot function.
int assign_attribute(PyObject* self, PyObject* name, PyObject* value);

/// The interned number of an attribute name object when the name cache knows
/// it (exact str names only; GIL held).
std::optional<uint32_t> cached_attribute_name(PyObject* name);
/// Records the interned number of an attribute name object (GIL held).
void remember_attribute_name(PyObject* name, uint32_t number);

/// The item table slot for an Indexable instance (GIL held).
StoredItem item_of(PyObject* obj);

/// A Python Indexable wrapping a default record (used for placeholders).
py::Ref new_default_py_indexable();

}  // namespace qm
