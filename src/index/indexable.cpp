#include "index/indexable.h"

#include <array>
#include <utility>

#include "binding/errors.h"
#include "binding/locking.h"
#include "index/core/id_alloc.h"
#include "index/core/structures/string_interner/string_interner.h"
#include "index/types.h"

namespace qm {

// ------------------------------------------------------------ native record

Indexable::Indexable(Indexable&& o) noexcept
    : indexes(std::move(o.indexes)), attributes(std::move(o.attributes)), id(o.id), owns_id(std::exchange(o.owns_id, false)) {}

Indexable& Indexable::operator=(Indexable&& o) noexcept {
  if (this != &o) {
    if (owns_id) free_id(id);
    indexes = std::move(o.indexes);
    attributes = std::move(o.attributes);
    id = o.id;
    owns_id = std::exchange(o.owns_id, false);
  }
  return *this;
}

Indexable::~Indexable() {
  if (owns_id) free_id(id);
}

Indexable Indexable::make_default() {
  auto list = std::make_shared<Mutex<MembershipList>>();
  auto map = std::make_shared<Mutex<AttributeMap>>();
  return Indexable(std::move(list), std::move(map), allocate_id(), true);
}

StoredIndexable StoredIndexable::from_py_ref(PyObject* obj) {
  return StoredIndexable{py::handle_from_borrowed(obj), std::make_shared<Indexable>(record_of(obj).unowned_copy())};
}

std::string debug_stored_indexable(const StoredIndexable& v) {
  std::string s = "StoredIndexable { python_handle: ";
  s += debug_py_ref(v.python_handle ? v.python_handle->get() : nullptr);
  s += ", owned_handle: ";
  if (!v.owned_handle) return s + "None }";
  const Indexable& r = *v.owned_handle;
  s += "IndexAPI { id: " + std::to_string(r.id) + ", attributes: Mutex { data: ";
  if (auto guard = r.attributes->try_lock()) {
    s += (**guard).debug_text([](const PyValue& value) { return value.debug_text(); });
  } else {
    s += "<locked>";
  }
  s += ", poisoned: false, .. } } }";
  return s;
}

// ------------------------------------------------------------ Python class

namespace {

using py::Ref;

PyTypeObject* indexable_type_ptr = nullptr;

// Released objects of the exact Indexable type, kept for reuse. Touched only
// with the GIL held.
constexpr size_t kFreeListSize = 512;
std::array<PyObject*, kFreeListSize> free_list;
size_t free_count = 0;

PyIndexable* as_indexable(PyObject* o) { return reinterpret_cast<PyIndexable*>(o); }

PyObject* allocate(PyTypeObject* type) {
  if (type == indexable_type_ptr && free_count > 0) {
    PyObject* o = free_list[--free_count];
    PyObject_Init(o, type);  // sets the type (taking a reference to it) and the count
    return o;
  }
  return type->tp_alloc(type, 0);
}

PyObject* indexable_new(PyTypeObject* type, PyObject*, PyObject* kwargs) {
  return py::boundary_object([&]() -> PyObject* {
    AttributeMap map;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      StrInterner& interner = *INTERNER;
      ImmutableInterner names = interner.snapshot();
      PyObject* key;
      PyObject* value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &len);
        if (text == nullptr) throw py::PyErrAlready{};
        const std::string_view name_text(text, static_cast<size_t>(len));
        uint32_t name;
        if (auto known = names.get(name_text)) {
          name = *known;
        } else {
          name = interner.intern(name_text);
          names = interner.snapshot();
        }
        map.insert(name, PyValue::from_py(value));
      }
    }
    Indexable record(std::make_shared<Mutex<MembershipList>>(), std::make_shared<Mutex<AttributeMap>>(std::move(map)),
                     allocate_id(), true);
    PyObject* self = allocate(type);
    if (self == nullptr) throw py::PyErrAlready{};  // `record` gives its id back
    new (&as_indexable(self)->record) Indexable(std::move(record));
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
    return self;
  });
}

void indexable_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  as_indexable(self)->record.~Indexable();
  if (type == indexable_type_ptr && free_count < kFreeListSize) {
    free_list[free_count++] = self;
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
}

int indexable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const Indexable& record = as_indexable(self)->record;
  if (!record.attributes) return 0;
  // See the GC invariant in indexable.h: the map only changes under the GIL.
  for (const auto& [name, value] : record.attributes->unsynchronized()) {
    (void)name;
    if (value.obj) Py_VISIT(value.obj->get());
  }
  return 0;
}

int indexable_clear(PyObject* self) {
  Indexable& record = as_indexable(self)->record;
  if (!record.attributes) return 0;
  // Empty the map itself rather than dropping our pointer to it: indexable
  // values elsewhere share the map through their record copies, so only
  // emptying it breaks a cycle. The GC holds the GIL and must not block; a map
  // held by another thread right now is left for a later collection.
  std::optional<AttributeMap> taken;
  if (auto map = record.attributes->try_lock()) taken.emplace((*map)->take_all());
  return 0;  // `taken` releases the values here, with the map unlocked
}

// Looks `name` up without interning it; null when absent from the map.
PyObject* stored_attribute(PyObject* self, std::string_view text) {
  const std::optional<uint32_t> name = INTERNER->lookup(text);
  if (!name) return nullptr;
  auto map = py::lock_gil_safe(*as_indexable(self)->record.attributes, kCannotReadIndexable);
  const PyValue* value = map->get(*name);
  if (value == nullptr) return nullptr;
  PyObject* result = value->to_python();
  if (result == nullptr) throw py::PyErrAlready{};
  return result;
}

PyObject* indexable_getattro(PyObject* self, PyObject* name) {
  return py::boundary_object([&]() -> PyObject* {
    if (PyUnicode_Check(name)) {
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name, &len);
      if (text == nullptr) {
        PyErr_Clear();
        py::raise(PyExc_AttributeError, "Invalid attribute name");
      }
      if (PyObject* found = stored_attribute(self, std::string_view(text, static_cast<size_t>(len)))) return found;
    }
    PyObject* result = PyObject_GenericGetAttr(self, name);
    if (result == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_SetObject(PyExc_AttributeError, name);
    }
    return result;
  });
}

int indexable_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return py::boundary<int>(-1, [&]() -> int {
    if (value == nullptr) py::raise(PyExc_AttributeError, "can't delete attribute");
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
      throw py::PyErrAlready{};
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &len);
    if (text == nullptr) throw py::PyErrAlready{};
    PyValue new_value = PyValue::from_py(value);
    const uint32_t interned = INTERNER->intern(std::string_view(text, static_cast<size_t>(len)));
    std::optional<PyValue> old;
    {
      auto map = py::lock_gil_safe(*as_indexable(self)->record.attributes);
      old = map->insert(interned, std::move(new_value));
    }
    return 0;  // `old` is released here, after the map is unlocked
  });
}

PyObject* indexable_repr(PyObject* self) {
  return py::boundary_object([&]() -> PyObject* {
    size_t count;
    {
      auto map = py::lock_gil_safe(*as_indexable(self)->record.attributes, kCannotReadIndexable);
      count = map->size();
    }
    return PyUnicode_FromFormat("<Indexable with %zu attributes>", count);
  });
}

PyObject* indexable_dir(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    Ref names = Ref::steal(py::check(PyList_New(0)));
    {
      auto map = py::lock_gil_safe(*as_indexable(self)->record.attributes, kCannotReadIndexable);
      const StrInterner& interner = *INTERNER;
      for (uint32_t key : map->keys()) {
        const std::string_view text = interner.resolve(key);
        Ref s = Ref::steal(py::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
        py::check_status(PyList_Append(names.get(), s.get()));
      }
    }
    Ref builtins = Ref::steal(py::check(PyImport_ImportModule("builtins")));
    Ref object = Ref::steal(py::check(PyObject_GetAttrString(builtins.get(), "object")));
    Ref object_dir = Ref::steal(py::check(PyObject_GetAttrString(object.get(), "__dir__")));
    Ref defaults = Ref::steal(py::check(PyObject_CallOneArg(object_dir.get(), self)));
    if (!PyList_Check(defaults.get())) py::raise(PyExc_TypeError, "object.__dir__ did not return a list");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(defaults.get()); ++i)
      py::check_status(PyList_Append(names.get(), PyList_GET_ITEM(defaults.get(), i)));
    return names.release();
  });
}

PyMethodDef indexable_methods[] = {
    {"__dir__", indexable_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot indexable_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(indexable_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indexable_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(indexable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(indexable_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(indexable_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(indexable_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(indexable_repr)},
    {Py_tp_methods, indexable_methods},
    {Py_tp_doc, const_cast<char*>("Indexable(*_args, **kwargs)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec indexable_spec = {
    "builtins.Indexable",
    sizeof(PyIndexable),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    indexable_slots,
};

}  // namespace

PyObject* indexable_type_object() {
  if (indexable_type_ptr == nullptr) {
    PyObject* type = PyType_FromSpec(&indexable_spec);
    if (type == nullptr) return nullptr;
    // The class has a text signature but no docstring.
    if (PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
      Py_DECREF(type);
      return nullptr;
    }
    indexable_type_ptr = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
  }
  return reinterpret_cast<PyObject*>(indexable_type_ptr);
}

PyTypeObject* indexable_type() { return reinterpret_cast<PyTypeObject*>(indexable_type_object()); }

py::Ref new_default_py_indexable() {
  PyTypeObject* type = indexable_type();
  if (type == nullptr) throw py::PyErrAlready{};
  Indexable record = Indexable::make_default();
  PyObject* self = allocate(type);
  if (self == nullptr) throw py::PyErrAlready{};
  new (&as_indexable(self)->record) Indexable(std::move(record));
  PyObject_GC_Track(self);
  return Ref::steal(self);
}

}  // namespace qm
