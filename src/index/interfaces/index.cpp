#include "index/interfaces/index.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/locking.h"
#include "binding/type_object.h"
#include "index/core/index_gc.h"
#include "index/indexable.h"
#include "index/interfaces/filtered_index.h"
#include "index/interfaces/query.h"
#include "index/keyword_args.h"
#include "index/types.h"

namespace qm {

namespace {

using py::Ref;

struct PyIndex {
  PyObject_HEAD
  std::shared_ptr<IndexAPI> inner;
};

PyTypeObject* index_type_ptr = nullptr;

const std::shared_ptr<IndexAPI>& inner_of(PyObject* self) { return reinterpret_cast<PyIndex*>(self)->inner; }

PyObject* require_indexable(const char* arg, PyObject* obj) {
  return py::extract_argument(arg, obj, [](PyObject* o) {
    if (!is_indexable(o)) py::raise_cannot_convert(o, "Indexable");
    return o;
  });
}

// ------------------------------------------------------------ construction

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("Index()", {});
    sig.parse(args, kwargs, nullptr);
    ensure_placeholders();
    auto inner = std::make_shared<IndexAPI>();
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      throw py::PyErrAlready{};
    }
    new (&reinterpret_cast<PyIndex*>(self)->inner) std::shared_ptr<IndexAPI>(std::move(inner));
    return self;
  });
}

void index_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  {
    std::shared_ptr<IndexAPI> inner = std::move(reinterpret_cast<PyIndex*>(self)->inner);
    reinterpret_cast<PyIndex*>(self)->inner.~shared_ptr();
    // Releasing the engine index may release many objects; that runs here,
    // with the GIL held and no engine lock taken (a large index frees its
    // tables side by side, and what its helpers let go of waits for us).
    inner.reset();
    if (!py::DeferScope::active()) py::drain_deferred_decrefs();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// ------------------------------------------------------------ cycle collector
//
// An index reports the objects its tables hold alone (index_gc.h). The
// tables change without the GIL, and the collector's passes over one
// generation must all see the same references; while no call is inside the
// engine, none can start before this thread lets the GIL go, so the tables
// stay as they are for the whole collection. Otherwise the index reports
// nothing this time. Views hold this object, never the engine index, so an
// engine index with a second owner is one that a call in progress holds.

int index_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!py::DeferScope::engine_idle()) return 0;
  const std::shared_ptr<IndexAPI>& inner = inner_of(self);
  if (!inner || inner.use_count() != 1) return 0;
  return traverse_index_references(*inner, visit, arg);
}

// Breaks a cycle through the index by emptying it; if the engine is busy
// right now, a later collection tries again.
int index_clear(PyObject* self) {
  if (const std::shared_ptr<IndexAPI>& inner = inner_of(self)) empty_index_if_unused(*inner);
  return 0;
}

// ------------------------------------------------------------ adding

PyObject* index_add_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("Index.add_object()", {"py_ref"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    PyObject* obj = require_indexable("py_ref", argv[0]);
    StoredItem item = item_of(obj);
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    py::DeferScope defer;
    py::without_gil([&] {
      SharedEngineGuard gate;
      inner->add_one(inner, std::move(item));
    });
    Py_RETURN_NONE;
  });
}

PyObject* index_add_object_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* index_union_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ------------------------------------------------------------ reading

PyObject* index_collect(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    // The objects are gathered under the gate and every lock is released
    // before the list is built: building it may run the garbage collector,
    // and a finaliser that adds to this index would wait forever on a lock
    // held here.
    std::vector<PyObject*> objects;
    {
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      Bitmap ids;
      {
        auto members = py::read_gil_safe(*inner->allowed);
        ids = *members;
      }
      objects = IndexAPI::collect(*inner->items, ids);
    }
    return list_of(std::move(objects));
  });
}

PyObject* index_get_by_attribute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    py::reject_positional("Index.get_by_attribute()", nargs);
    const KeywordQuery query = kwargs_to_query(args + PyVectorcall_NARGS(nargs), kwnames);
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    py::DeferScope defer;
    std::vector<PyObject*> objects;
    {
      // Query and collection pass the gate once, so that nothing narrows
      // the index in between.
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      const FilteredView view = py::without_gil([&] { return inner->reduced(query); });
      objects = IndexAPI::collect(*view.items, view.result);
    }
    return list_of(std::move(objects));
  });
}

PyObject* index_reduced(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    py::reject_positional("Index.reduced()", nargs);
    const KeywordQuery query = kwargs_to_query(args + PyVectorcall_NARGS(nargs), kwnames);
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    py::DeferScope defer;
    FilteredView view = py::without_gil([&] {
      SharedEngineGuard gate;
      return inner->reduced(query);
    });
    return new_filtered_index(std::move(view), self);
  });
}

PyObject* index_reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("Index.reduced_query()", {"query"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    const QueryExpr expr = extract_query_expr("query", argv[0]);
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    py::DeferScope defer;
    FilteredView view = py::without_gil([&] {
      SharedEngineGuard gate;
      return inner->reduced_query(expr);
    });
    return new_filtered_index(std::move(view), self);
  });
}

PyObject* index_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    py::reject_positional("Index.reduce()", nargs);
    const KeywordQuery query = kwargs_to_query(args + PyVectorcall_NARGS(nargs), kwnames);
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    py::DeferScope defer;
    py::without_gil([&] {
      // Narrowing in place runs alone: no assignment, add or query of any
      // index sees it half done.
      ExclusiveEngineGuard gate;
      const Bitmap keep = inner->keyword_ids(query);
      inner->keep_only_from_bitmap(keep);
    });
    Py_RETURN_NONE;
  });
}

PyObject* index_reduce_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("Index.reduce_query()", {"query"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    const QueryExpr& expr = extract_query_expr("query", argv[0]);
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    py::DeferScope defer;
    py::without_gil([&] {
      // As reduce: narrowing in place runs alone.
      ExclusiveEngineGuard gate;
      const Bitmap keep = inner->reduced_query(expr).result;
      inner->keep_only_from_bitmap(keep);
    });
    Py_RETURN_NONE;
  });
}

PyObject* index_count(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    uint64_t count;
    {
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      auto members = py::read_gil_safe(*inner->allowed);
      count = IndexAPI::count(*py::read_gil_safe(*inner->items), *members);
    }
    return py::check(PyLong_FromUnsignedLongLong(count));
  });
}

// ------------------------------------------------------------ removing

PyObject* index_remove_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("Index.remove_object()", {"obj"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    PyObject* obj = require_indexable("obj", argv[0]);
    const Indexable& record = record_of(obj);
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    bool removed = false;
    {
      py::DeferScope defer;
      removed = py::without_gil([&] {
        // A writer of this one index and this one object, like an assignment:
        // the gate is passed shared, and the object's list and map, held
        // throughout, order the removal with every assignment to the object
        // and every add of it (which registers under both). Queries of the
        // index see the object leave at once (its membership goes first).
        SharedEngineGuard gate;
        return inner->remove_one(inner, record);
      });
    }
    if (!removed) {
      PyErr_SetObject(PyExc_KeyError, obj);
      throw py::PyErrAlready{};
    }
    Py_RETURN_NONE;
  });
}

// ------------------------------------------------------------ bulk and union

PyObject* index_add_object_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("Index.add_object_many()", {"objs"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    std::vector<StoredItem> batch = py::extract_argument("objs", argv[0], [](PyObject* objs) {
      if (PyUnicode_Check(objs)) py::raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
      if (Py_TYPE(objs)->tp_iter == nullptr && !PySequence_Check(objs)) py::raise_cannot_convert(objs, "Sequence");
      std::vector<StoredItem> items;
      const Py_ssize_t hint = PyObject_LengthHint(objs, 0);
      if (hint < 0) {
        py::clear_ordinary_error();  // only a hint, unless interrupted
      } else {
        items.reserve(static_cast<size_t>(hint));
      }
      if (PyList_CheckExact(objs) || PyTuple_CheckExact(objs)) {
        // Read in place, as the list's own iterator does (the size again at
        // every step). In a large batch each object and its record are cold:
        // those a few steps ahead are asked for early.
        constexpr Py_ssize_t kObjectAhead = 16, kRecordAhead = 8;
        PyTypeObject* const exact = indexable_type();
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(objs); ++k) {
          const Py_ssize_t size = PySequence_Fast_GET_SIZE(objs);
          if (k + kObjectAhead < size) __builtin_prefetch(PySequence_Fast_GET_ITEM(objs, k + kObjectAhead));
          if (k + kRecordAhead < size) {
            PyObject* ahead = PySequence_Fast_GET_ITEM(objs, k + kRecordAhead);
            if (Py_TYPE(ahead) == exact) prefetch_record(reinterpret_cast<PyIndexable*>(ahead)->record.get());
          }
          Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(objs, k));
          if (!is_indexable(item.get())) py::raise_cannot_convert(item.get(), "Indexable");
          items.push_back(item_of(item.get()));
        }
        return items;
      }
      // Each item keeps its object alive: a generator's items may have no
      // other reference.
      Ref it = Ref::steal(py::check(PyObject_GetIter(objs)));
      while (PyObject* next = PyIter_Next(it.get())) {
        Ref item = Ref::steal(next);
        if (!is_indexable(item.get())) py::raise_cannot_convert(item.get(), "Indexable");
        items.push_back(item_of(item.get()));
      }
      if (PyErr_Occurred()) throw py::PyErrAlready{};
      return items;
    });
    const std::shared_ptr<IndexAPI>& inner = inner_of(self);
    py::DeferScope defer;
    py::without_gil([&] {
      // A bulk load runs alone: it indexes a whole batch from the objects'
      // values, and an assignment in between would be applied twice (once
      // by the assignment, once by the load) or not at all.
      ExclusiveEngineGuard gate;
      NestingLock nesting;
      for (const StoredItem& item : batch) {
        if (may_nest(*item.indexable->attributes.lock(kCannotReadIndexable))) {
          nesting = lock_nesting();
          break;
        }
      }
      inner->add_object_many(inner, std::move(batch), nesting);
    });
    Py_RETURN_NONE;
  });
}

PyObject* index_union_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("Index.union_with()", {"other"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    PyObject* other = py::extract_argument("other", argv[0], [](PyObject* o) {
      if (!PyObject_TypeCheck(o, index_type_ptr)) py::raise_cannot_convert(o, "Index");
      return o;
    });
    const std::shared_ptr<IndexAPI> mine = inner_of(self);
    const std::shared_ptr<IndexAPI> theirs = inner_of(other);
    if (mine == theirs) Py_RETURN_NONE;
    py::DeferScope defer;
    py::without_gil([&] {
      // A merge runs alone: it copies the other index's structures and then
      // registers itself in the objects it took over, and an assignment in
      // between would reach neither copy.
      ExclusiveEngineGuard gate;
      mine->union_with(mine, *theirs);
    });
    Py_RETURN_NONE;
  });
}

// ------------------------------------------------------------ the type


PyMethodDef index_methods[] = {
    {"add_object", py::fastcall<index_add_object>(), METH_FASTCALL | METH_KEYWORDS, "add_object($self, py_ref)\n--\n\n"},
    {"add_object_many", py::fastcall<index_add_object_many>(), METH_FASTCALL | METH_KEYWORDS,
     "add_object_many($self, objs)\n--\n\n"},
    {"collect", index_collect, METH_NOARGS, "collect($self)\n--\n\n"},
    {"get_by_attribute", py::fastcall<index_get_by_attribute>(), METH_FASTCALL | METH_KEYWORDS,
     "get_by_attribute($self, **kwargs)\n--\n\n"},
    {"reduced", py::fastcall<index_reduced>(), METH_FASTCALL | METH_KEYWORDS, "reduced($self, **kwargs)\n--\n\n"},
    {"reduced_query", py::fastcall<index_reduced_query>(), METH_FASTCALL | METH_KEYWORDS,
     "reduced_query($self, query)\n--\n\n"},
    {"reduce", py::fastcall<index_reduce>(), METH_FASTCALL | METH_KEYWORDS, "reduce($self, **kwargs)\n--\n\n"},
    {"union_with", py::fastcall<index_union_with>(), METH_FASTCALL | METH_KEYWORDS, "union_with($self, other)\n--\n\n"},
    {"count", index_count, METH_NOARGS,
     "count($self)\n--\n\nThe number of objects collect() would return, without building the list."},
    {"remove_object", py::fastcall<index_remove_object>(), METH_FASTCALL | METH_KEYWORDS,
     "remove_object($self, obj)\n--\n\n"
     "Removes one object and everything recorded for it from this index; KeyError if it is not in it."},
    {"reduce_query", py::fastcall<index_reduce_query>(), METH_FASTCALL | METH_KEYWORDS,
     "reduce_query($self, query)\n--\n\nNarrows the index in place to the objects matching the query."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot index_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(index_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(index_clear)},
    {Py_tp_methods, index_methods},
    {0, nullptr},
};

PyType_Spec index_spec = {
    "builtins.Index",
    sizeof(PyIndex),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    index_slots,
};

}  // namespace

PyObject* index_type_object() { return py::type_once(index_type_ptr, index_spec); }

std::shared_ptr<IndexAPI> engine_index_of(PyObject* object) {
  if (index_type_ptr == nullptr || !PyObject_TypeCheck(object, index_type_ptr)) return nullptr;
  return inner_of(object);
}

PyObject* new_index_object(std::shared_ptr<IndexAPI> inner) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(py::check(index_type_object()));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw py::PyErrAlready{};
  new (&reinterpret_cast<PyIndex*>(self)->inner) std::shared_ptr<IndexAPI>(std::move(inner));
  return self;
}

void ensure_placeholders() {
  if (placeholder_object_installed()) return;
  install_placeholder_object(py::make_handle(new_default_py_indexable()));
}

}  // namespace qm
