#include "index/indexable.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>
#include <utility>

#include "binding/errors.h"
#include "structmember.h"
#include "binding/locking.h"
#include "binding/text.h"
#include "binding/type_object.h"
#include "index/classify.h"
#include "index/core/id_alloc.h"
#include "index/core/structures/string_interner/string_interner.h"
#include "index/types.h"

namespace qm {

StoredItem item_of(PyObject* obj) {
  return StoredItem(py::handle_from_borrowed(obj), record_ref_of(obj));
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

// ------------------------------------------------------------ name cache
//
// Attribute-name objects (exact str) mapped to their interned numbers, so that
// reads and constructions that reuse a name object (the constants of the
// calling code) skip its UTF-8 text and the interner's hashing. Direct-mapped
// on the object's address. Every entry holds a strong reference to its name,
// so an address found in the cache always denotes that same live, immutable
// string. An entry may instead record that the name was not interned: that
// holds while the interner still has the count of names seen then (names are
// never removed, so an unchanged count means none was added). Only touched
// with the GIL held.

struct NameCacheEntry {
  PyObject* name = nullptr;  // strong reference to an exact str, or null
  uint32_t number = 0;       // the interned number, unless `absent`
  uint32_t interned_count = 0;  // when `absent`: the interner's size then
  bool absent = false;
};

constexpr size_t kNameCacheBits = 8;
std::array<NameCacheEntry, size_t{1} << kNameCacheBits> name_cache;

NameCacheEntry& name_cache_entry(PyObject* name) {
  const uint64_t a = reinterpret_cast<uintptr_t>(name) >> 4;
  return name_cache[(a * 0x9e3779b97f4a7c15ULL) >> (64 - kNameCacheBits)];
}

void fill_name_cache_entry(PyObject* name, uint32_t number, uint32_t interned_count, bool absent) {
  if (!PyUnicode_CheckExact(name)) return;
  NameCacheEntry& entry = name_cache_entry(name);
  PyObject* old = entry.name;
  entry = NameCacheEntry{Py_NewRef(name), number, interned_count, absent};
  Py_XDECREF(old);  // an exact str: releasing it runs no Python code
}

void remember_name(PyObject* name, uint32_t number) { fill_name_cache_entry(name, number, 0, false); }
void remember_absent_name(PyObject* name, uint32_t interned_count) {
  fill_name_cache_entry(name, 0, interned_count, true);
}

// The interned number of `name` when the cache knows it as interned.
std::optional<uint32_t> cached_name(PyObject* name) {
  const NameCacheEntry& entry = name_cache_entry(name);
  if (entry.name == name && !entry.absent) return entry.number;
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> cached_attribute_name(PyObject* name) { return cached_name(name); }

void remember_attribute_name(PyObject* name, uint32_t number) { remember_name(name, number); }

namespace {

// A new exact str with the same text as the exact str `s`.
PyObject* copy_exact_str(PyObject* s) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  PyObject* copy = PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(s));
  if (copy == nullptr) return nullptr;
  std::memcpy(PyUnicode_DATA(copy), PyUnicode_DATA(s), static_cast<size_t>(length) * PyUnicode_KIND(s));
  return copy;
}

PyObject* allocate(PyTypeObject* type) {
  if (type == indexable_type_ptr && free_count > 0) {
    PyObject* o = free_list[--free_count];
    PyObject_Init(o, type);  // sets the type (taking a reference to it) and the count
    as_indexable(o)->weaklist = nullptr;
    return o;
  }
  return type->tp_alloc(type, 0);  // zeroed: no weak references
}

PyObject* indexable_new(PyTypeObject* type, PyObject*, PyObject* kwargs) {
  return py::boundary_object([&]() -> PyObject* {
    // The map is filled before the record exists: nobody else can see it.
    AttributeMap map;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      map.reserve(static_cast<size_t>(PyDict_GET_SIZE(kwargs)));
      StrInterner& interner = *INTERNER;
      std::optional<ImmutableInterner> names;  // loaded at the first name the cache does not know
      PyObject* key;
      PyObject* value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        uint32_t name;
        if (const std::optional<uint32_t> cached = cached_name(key)) {
          name = *cached;
        } else {
          const std::string_view name_text = py::utf8(key);
          if (!names) names = interner.snapshot();
          if (auto known = names->get(name_text)) {
            name = *known;
          } else {
            name = interner.intern(name_text);
            names = interner.snapshot();
          }
          remember_name(key, name);
        }
        map.insert(name, classify_value(value));
      }
    }
    IndexableRef record = Indexable::make(std::move(map), allocate_id());
    PyObject* self = allocate(type);
    if (self == nullptr) throw py::PyErrAlready{};  // `record` gives its id back
    new (&as_indexable(self)->record) IndexableRef(std::move(record));
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
    return self;
  });
}

// Releasing the record releases the values of its attributes, and with them
// any Indexable that only this one referenced; a long chain of objects linked
// through their attributes (directly or through containers) would release
// itself recursively, one C stack frame group per link. The trashcan bounds
// that depth: past a fixed nesting, the interpreter parks the object and
// calls this again for it once the outer releases have returned. A parked
// object is already untracked, and its type reference is still held.
void indexable_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, indexable_dealloc)
  PyTypeObject* type = Py_TYPE(self);
  // Weak references die first, while the object is still whole (their
  // callbacks get only the dead reference, never the object).
  if (as_indexable(self)->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  as_indexable(self)->record.~IndexableRef();
  if (type == indexable_type_ptr && free_count < kFreeListSize) {
    free_list[free_count++] = self;
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// Reports the references a value holds: its object and, for a container, the
// elements it classified (each holds a reference of its own).
int visit_value(const PyValue& value, visitproc visit, void* arg) {
  if (value.obj) Py_VISIT(value.obj->get());
  if (const IterableValue* container = value.as_iterable()) {
    for (const PyValue& element : container->elements()) {
      if (const int rc = visit_value(element, visit, arg)) return rc;
    }
  }
  return 0;
}

int indexable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!as_indexable(self)->record) return 0;
  const Indexable& record = *as_indexable(self)->record;
  // See the GC invariant in record.h: the map only changes under the GIL.
  for (const auto& [name, value] : record.attributes.unsynchronized()) {
    (void)name;
    if (const int rc = visit_value(value, visit, arg)) return rc;
  }
  return 0;
}

int indexable_clear(PyObject* self) {
  if (!as_indexable(self)->record) return 0;
  const Indexable& record = *as_indexable(self)->record;
  // Empty the map itself rather than dropping our reference to the record:
  // indexable values elsewhere share the record, so only emptying it breaks
  // a cycle. The GC holds the GIL and must not block; a map held by another
  // thread right now is left for a later collection.
  std::optional<AttributeMap> taken;
  if (auto map = record.attributes.try_lock()) taken.emplace((*map)->take_all());
  return 0;  // `taken` releases the values here, with the map unlocked
}

// The text of an attribute name being read; a name without one (lone
// surrogates) is refused as an attribute error.
std::string_view readable_name(PyObject* name) {
  if (const auto text = py::utf8_if_any(name)) return *text;
  py::raise(PyExc_AttributeError, "Invalid attribute name");
}

// The interned number of an attribute name for a read: looked up, never
// interned; empty when no such name was ever interned.
std::optional<uint32_t> read_name(PyObject* name) {
  NameCacheEntry& entry = name_cache_entry(name);
  if (entry.name == name) {
    if (!entry.absent) return entry.number;
    if (entry.interned_count == INTERNER->snapshot().size()) return std::nullopt;
  }
  const std::string_view text = readable_name(name);
  // The count is taken before the look-up: a name interned in between makes
  // the absent entry stale at once, never wrongly valid.
  const uint32_t count = INTERNER->snapshot().size();
  const std::optional<uint32_t> number = INTERNER->lookup(text);
  if (number) {
    remember_name(name, *number);
  } else {
    remember_absent_name(name, count);
  }
  return number;
}

// A new reference to the value of `name` in the map; null when absent.
PyObject* stored_attribute(PyObject* self, uint32_t name) {
  // See the invariant in indexable.h: the map only changes under the GIL,
  // which this thread holds, so it is read without taking its mutex (and so
  // without ever waiting for it). A panic under a guard of the mutex poisons
  // it; reads through a poisoned mutex keep failing as they did under a lock.
  const AttributeLock& attributes = as_indexable(self)->record->attributes;
  if (attributes.is_poisoned()) throw Panic(kCannotReadIndexable);
  const PyValue* value = attributes.unsynchronized().get(name);
  if (value == nullptr) return nullptr;
  // An exact int, float or str is immutable: the stored object itself is
  // the value (it is equal to a new one made from the native form, and a
  // read allocates nothing).
  if (value->obj) {
    PyObject* stored = value->obj->get();
    const PyTypeObject* type = Py_TYPE(stored);
    if (type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type) {
      switch (value->kind()) {
        case CastKind::Int:
        case CastKind::Float:
        case CastKind::Str:
          return Py_NewRef(stored);
        default:
          break;
      }
    }
  }
  // Take what the result needs out of the value before allocating anything.
  PyObject* result;
  switch (value->kind()) {
    case CastKind::Int:
      result = PyLong_FromLongLong(*value->as_int());
      break;
    case CastKind::Float:
      result = PyFloat_FromDouble(*value->as_float());
      break;
    case CastKind::Bool:
      return Py_NewRef(*value->as_bool() ? Py_True : Py_False);
    case CastKind::Str:
      if (value->obj && PyUnicode_CheckExact(value->obj->get()) && PyUnicode_GET_LENGTH(value->obj->get()) > 1) {
        // A new str equal to the stored one, copied from the stored object
        // (same text as the native form) rather than decoded from UTF-8.
        // Shorter strings take the decoder, which returns the interpreter's
        // shared empty and one-character strings.
        py::Ref stored = py::Ref::borrow(value->obj->get());
        result = copy_exact_str(stored.get());
      } else {
        result = value->to_python();
      }
      break;
    default:  // the stored object itself, as PyValue::to_python gives it
      return Py_NewRef(value->obj ? value->obj->get() : Py_None);
  }
  if (result == nullptr) throw py::PyErrAlready{};
  return result;
}

PyObject* indexable_getattro(PyObject* self, PyObject* name) {
  return py::boundary_object([&]() -> PyObject* {
    if (PyUnicode_CheckExact(name)) {
      if (const std::optional<uint32_t> number = read_name(name)) {
        if (PyObject* found = stored_attribute(self, *number)) return found;
      }
    } else if (PyUnicode_Check(name)) {
      if (const std::optional<uint32_t> number = INTERNER->lookup(readable_name(name))) {
        if (PyObject* found = stored_attribute(self, *number)) return found;
      }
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
  return assign_attribute(self, name, value);
}

PyObject* indexable_repr(PyObject* self) {
  return py::boundary_object([&]() -> PyObject* {
    size_t count;
    {
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      auto map = py::lock_gil_safe(as_indexable(self)->record->attributes, kCannotReadIndexable);
      count = map->size();
    }
    return PyUnicode_FromFormat("<Indexable with %zu attributes>", count);
  });
}

PyObject* indexable_dir(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    Ref names = Ref::steal(py::check(PyList_New(0)));
    // The names are copied out first: making Python strings may run the
    // garbage collector, whose finalisers must find nothing of ours locked.
    std::vector<uint32_t> keys;
    {
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      auto map = py::lock_gil_safe(as_indexable(self)->record->attributes, kCannotReadIndexable);
      for (uint32_t key : map->keys()) keys.push_back(key);
    }
    const StrInterner& interner = *INTERNER;
    for (uint32_t key : keys) {
      const std::string_view text = interner.resolve(key);
      Ref s = Ref::steal(py::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
      py::check_status(PyList_Append(names.get(), s.get()));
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

// ------------------------------------------------------------ copies and pickles
//
// An object is rebuilt from its class and its attributes: copy.copy gives a
// new object holding the same values, copy.deepcopy copies the values too
// (cycles through the memo), and pickle stores the attributes. The copy is
// in no index.

// A new dict of the object's attributes (name -> value as a read gives it).
PyObject* attributes_dict(PyObject* self) {
  // The names are copied out first, as for dir(): making the values may run
  // the garbage collector, whose finalisers must find nothing locked.
  std::vector<uint32_t> keys;
  {
    SharedEngineGuard gate = py::enter_engine_gil_safe();
    auto map = py::lock_gil_safe(as_indexable(self)->record->attributes, kCannotReadIndexable);
    keys.reserve(map->size());
    for (uint32_t key : map->keys()) keys.push_back(key);
  }
  Ref state = Ref::steal(py::check(PyDict_New()));
  const StrInterner& interner = *INTERNER;
  for (uint32_t key : keys) {
    PyObject* found = stored_attribute(self, key);
    if (found == nullptr) continue;  // cannot happen: attributes are never deleted
    Ref value = Ref::steal(found);
    const std::string_view text = interner.resolve(key);
    Ref name = Ref::steal(py::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    py::check_status(PyDict_SetItem(state.get(), name.get(), value.get()));
  }
  return state.release();
}

// `module.name`, looked up once and kept for the process.
PyObject* module_function(PyObject*& cell, const char* module, const char* name) {
  if (cell == nullptr) {
    Ref found = Ref::steal(py::check(PyImport_ImportModule(module)));
    cell = py::check(PyObject_GetAttrString(found.get(), name));
  }
  return cell;
}

PyObject* indexable_reduce_ex(PyObject* self, PyObject* protocol) {
  return py::boundary_object([&]() -> PyObject* {
    (void)protocol;  // one form for every protocol
    // The state comes third, so that copy.deepcopy makes the new object
    // before it copies the values (a value may lead back to the object).
    // The class itself is made by the module's `_new_indexable` (its
    // __module__ does not name this module, so pickle cannot find it by
    // name); a subclass is found by its own name.
    static PyObject* make_plain = nullptr;
    static PyObject* make_subclass = nullptr;
    Ref state = Ref::steal(attributes_dict(self));
    Ref args;
    PyObject* make;
    if (Py_TYPE(self) == indexable_type_ptr) {
      make = module_function(make_plain, "Quillmere", "_new_indexable");
      args = Ref::steal(py::check(PyTuple_New(0)));
    } else {
      make = module_function(make_subclass, "copyreg", "__newobj__");
      args = Ref::steal(py::check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(Py_TYPE(self)))));
    }
    return py::check(PyTuple_Pack(3, make, args.get(), state.get()));
  });
}

PyObject* indexable_setstate(PyObject* self, PyObject* state) {
  return py::boundary_object([&]() -> PyObject* {
    if (!PyDict_Check(state)) {
      PyErr_Format(PyExc_TypeError, "state must be a dict, not '%.200s'", Py_TYPE(state)->tp_name);
      throw py::PyErrAlready{};
    }
    // Through assignment, one attribute at a time: the object may already
    // be in an index (a state set again), which then follows.
    Ref items = Ref::steal(py::check(PyDict_Items(state)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      py::check_status(PyObject_SetAttr(self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)));
    }
    Py_RETURN_NONE;
  });
}

// `sys.getsizeof`: the object and its native record (the block, the map's
// slots, the membership list's entries and what the values hold natively).
PyObject* indexable_sizeof(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    size_t bytes = static_cast<size_t>(Py_TYPE(self)->tp_basicsize);
    if (const IndexableRef& record = as_indexable(self)->record) {
      // See the invariant in record.h: read under the GIL, without the mutex.
      if (record->attributes.is_poisoned()) throw Panic(kCannotReadIndexable);
      bytes += record->owned_bytes();
    }
    return py::check(PyLong_FromSize_t(bytes));
  });
}

PyMethodDef indexable_methods[] = {
    {"__sizeof__", indexable_sizeof, METH_NOARGS, "__sizeof__($self)\n--\n\nThe object's size in memory, its native record included."},
    {"__dir__", indexable_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {"__reduce_ex__", indexable_reduce_ex, METH_O,
     "__reduce_ex__($self, protocol, /)\n--\n\nThe class and the attributes, for copy and pickle."},
    {"__setstate__", indexable_setstate, METH_O,
     "__setstate__($self, state, /)\n--\n\nAssigns the attributes of a dict (name -> value)."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef indexable_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PyIndexable, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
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
    {Py_tp_members, indexable_members},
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

PyObject* indexable_type_object() { return py::type_once(indexable_type_ptr, indexable_spec, /*without_doc=*/true); }

PyTypeObject* indexable_type() { return reinterpret_cast<PyTypeObject*>(indexable_type_object()); }

py::Ref new_default_py_indexable() {
  PyTypeObject* type = indexable_type();
  if (type == nullptr) throw py::PyErrAlready{};
  IndexableRef record = Indexable::make_default();
  PyObject* self = allocate(type);
  if (self == nullptr) throw py::PyErrAlready{};
  new (&as_indexable(self)->record) IndexableRef(std::move(record));
  if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
  return Ref::steal(self);
}

}  // namespace qm
