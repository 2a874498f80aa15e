/*
 * Gives Python a read-only handle on a query result over an Index: it can be narrowed again,
 * listed, counted, sorted or turned into an Index of its own. Each method reads its arguments into
 * native values while it holds the GIL, then enters the engine gate and hands the stored view to
 * the engine. Narrowing leaves the handle unchanged and builds another through new_filtered_index,
 * while reads gather owned object pointers that list_of turns into a list. Instances share one
 * lazily created type and hold a strong reference to their Index.
 */
#include "index/interfaces/filtered_index.h"

#include <cstdint>
#include <string_view>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/locking.h"
#include "binding/type_object.h"
#include "index/core/filtered_index.h"
#include "index/interfaces/index.h"
#include "index/interfaces/query.h"
#include "index/keyword_args.h"

namespace qm {

namespace {

using py::Ref;

// The view holds the Python Index it was taken from, not the engine index:
// the Index stays the engine index's only owner, so the collector learns of
// the objects the tables hold from the Index alone, once (index_gc.h), and a
// cycle through a view runs through its Index, whose clear breaks it. A view
// needs no clear of its own.
struct PyFilteredIndex {
  // Must stay the first member: the casts from PyObject* in view_of and index_of rely on the
  // object header lying at offset zero.
  PyObject_HEAD
  FilteredView view;
  PyObject* index;  // strong
};

// Filled by py::type_once through filtered_index_type_object, which is the way to read it: until
// the first request it is null.
PyTypeObject* filtered_type_ptr = nullptr;

// Both accessors check no type and take no reference: what they return is good only while self is
// alive.
const FilteredView& view_of(PyObject* self) { return reinterpret_cast<PyFilteredIndex*>(self)->view; }
PyObject* index_of(PyObject* self) { return reinterpret_cast<PyFilteredIndex*>(self)->index; }

// A view of `view`'s tables with a narrower result: it keeps the same
// snapshot time (it can hold no object `view` did not match).
FilteredView narrowed(const FilteredView& view, Bitmap result) {
  return FilteredView{view.query_maps, view.items, std::move(result), view.taken_at};
}

// Python code cannot make an instance with unset fields: calling the class raises TypeError, and
// new_filtered_index bypasses this slot by calling tp_alloc itself.
PyObject* filtered_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for FilteredIndex");
  return nullptr;
}

// Untracks first, so that a collection started by the releases below cannot traverse a
// half-destroyed object. The view was built by placement new, hence the explicit destructor call.
// The type is read before the memory goes and released last, since an instance of a heap type owns
// a reference to its type.
void filtered_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  PyFilteredIndex* view = reinterpret_cast<PyFilteredIndex*>(self);
  view->view.~FilteredView();
  Py_CLEAR(view->index);
  type->tp_free(self);
  Py_DECREF(type);
}

// Reports the type as well as the Index, because an instance of a heap type holds a strong
// reference to both. A reference left out here would hide cycles through it from the collector.
int filtered_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(index_of(self));
  return 0;
}

// Keyword values follow the positional ones in args, so the query is read from that offset. It is
// built before the GIL goes, as reading Python objects needs it.
PyObject* filtered_reduced(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    py::reject_positional("FilteredIndex.reduced()", nargs);
    const KeywordQuery query = kwargs_to_query(args + PyVectorcall_NARGS(nargs), kwnames);
    const FilteredView& view = view_of(self);
    py::DeferScope defer;
    // The gate is local to the lambda, so it is released before this thread holds the GIL again
    // and cannot be kept while waiting for it.
    Bitmap result = py::without_gil([&] {
      SharedEngineGuard gate;
      return view_keyword_ids(view, query);
    });
    // The new view refers to the Index itself, not to self, so repeated narrowing builds no chain
    // of views that keep each other alive.
    return new_filtered_index(narrowed(view, std::move(result)), index_of(self));
  });
}

PyObject* filtered_reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("FilteredIndex.reduced_query()", {"query"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    const QueryExpr expr = extract_query_expr("query", argv[0]);
    const FilteredView& view = view_of(self);
    py::DeferScope defer;
    // Evaluation waits on engine locks, so it runs without the GIL.
    Bitmap result = py::without_gil([&] {
      SharedEngineGuard gate;
      return view_query_ids(view, expr);
    });
    return new_filtered_index(narrowed(view, std::move(result)), index_of(self));
  });
}

PyObject* filtered_collect(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    const FilteredView& view = view_of(self);
    std::vector<PyObject*> objects;
    {
      // The block drops the gate before list_of allocates: an allocation can start a collection,
      // which may run other Python code.
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      objects = IndexAPI::collect(*view.items, view.result, view.taken_at);
    }
    return list_of(std::move(objects));
  });
}

PyObject* filtered_count(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    const FilteredView& view = view_of(self);
    uint64_t count;
    {
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      // The temporary from read_gil_safe lasts to the end of this statement, so the item table
      // stays readable throughout the count.
      count = IndexAPI::count(*py::read_gil_safe(*view.items), view.result);
    }
    return py::check(PyLong_FromUnsignedLongLong(count));
  });
}

PyObject* filtered_first(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    const FilteredView& view = view_of(self);
    std::vector<PyObject*> objects;
    {
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      // With a limit of 1 the vector holds at most one owned pointer, which is returned as it is.
      // A higher limit would leak the others, since the vector does not release what it holds.
      objects = IndexAPI::collect(*view.items, view.result, view.taken_at, 1);
    }
    if (objects.empty()) Py_RETURN_NONE;
    return objects.front();
  });
}

PyObject* filtered_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("FilteredIndex.head()", {"n"});
    PyObject* argv[1];
    sig.parse(args, nargs, kwnames, argv);
    // As a slice bound: clipped, and counted from the end when negative.
    const Py_ssize_t n = py::extract_argument("n", argv[0], [](PyObject* o) {
      // With a null exception argument, an integer too large for Py_ssize_t is clipped instead of
      // raising. As -1 is also a valid value, only PyErr_Occurred tells it from a failure.
      const Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);
      if (v == -1 && PyErr_Occurred()) throw py::PyErrAlready{};
      return v;
    });
    const FilteredView& view = view_of(self);
    std::vector<PyObject*> objects;
    {
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      size_t limit = static_cast<size_t>(n);
      if (n < 0) {
        const uint64_t count = IndexAPI::count(*py::read_gil_safe(*view.items), view.result);
        // Negates n without overflow, even for the smallest Py_ssize_t. For n = -3, -(n + 1) is 2
        // and dropped is 3, so 10 matches give a limit of 7; for n = -12, dropped exceeds the
        // count and the limit is 0.
        const uint64_t dropped = static_cast<uint64_t>(-(n + 1)) + 1;
        limit = count > dropped ? static_cast<size_t>(count - dropped) : 0;
      }
      // A limit of 0 skips the engine and yields an empty list. The count above and this call
      // share one gate.
      if (limit > 0) objects = IndexAPI::collect(*view.items, view.result, view.taken_at, limit);
    }
    return list_of(std::move(objects));
  });
}

PyObject* filtered_order_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("FilteredIndex.order_by()", {"attr", "descending", "limit"}, 1);
    const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    // Makes descending and limit keyword-only; checked before parsing, which is given all three
    // names.
    if (positional > 1) {
      PyErr_Format(PyExc_TypeError, "FilteredIndex.order_by() takes 1 positional argument but %zd were given",
                   positional);
      throw py::PyErrAlready{};
    }
    PyObject* argv[3];
    sig.parse(args, nargs, kwnames, argv);
    SmallStr path = py::extract_argument("attr", argv[0], [](PyObject* o) {
      if (!PyUnicode_Check(o)) py::raise_cannot_convert(o, "PyString");
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(o, &len);
      if (text == nullptr) throw py::PyErrAlready{};
      // Copies the text with its explicit length, so the ordering can use it without the GIL and
      // an embedded null character does not cut it short.
      return SmallStr(std::string_view(text, static_cast<size_t>(len)));
    });
    bool descending = false;
    if (argv[1] != nullptr) {
      descending = py::extract_argument("descending", argv[1], [](PyObject* o) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) throw py::PyErrAlready{};
        return truth != 0;
      });
    }
    // Stands for no limit, and is kept when the argument is omitted or None. An explicit 0 is
    // passed on as 0, and a negative number is refused, unlike in head().
    uint64_t limit = UINT64_MAX;
    if (argv[2] != nullptr && argv[2] != Py_None) {
      const Py_ssize_t n = py::extract_argument("limit", argv[2], [](PyObject* o) {
        const Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);
        if (v == -1 && PyErr_Occurred()) throw py::PyErrAlready{};
        return v;
      });
      if (n < 0) py::raise(PyExc_ValueError, "limit must not be negative");
      limit = static_cast<uint64_t>(n);
    }
    const FilteredView& view = view_of(self);
    py::DeferScope defer;
    std::vector<PyObject*> objects;
    {
      // The order and the objects pass the gate once: nothing narrows the
      // index in between.
      SharedEngineGuard gate = py::enter_engine_gil_safe();
      // Only the sort runs without the GIL; the gate stays held across it. The ids come back in
      // their final order, and the GIL is held again when they are turned into Python objects.
      const std::vector<uint32_t> ids =
          py::without_gil([&] { return view_order_by(view, std::move(path), descending, limit); });
      objects = IndexAPI::collect_ordered(*view.items, ids, view.taken_at);
    }
    return list_of(std::move(objects));
  });
}

PyObject* filtered_rebase(PyObject* self, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    // Comes before the GIL is released and the gate entered, as rebase_view runs without the GIL
    // and so cannot create Python objects.
    ensure_placeholders();
    const FilteredView& view = view_of(self);
    py::DeferScope defer;
    std::shared_ptr<IndexAPI> index = py::without_gil([&] {
      SharedEngineGuard gate;
      return rebase_view(view);
    });
    // The result is a separate Index object: unlike the narrowing methods, this one does not pass
    // on the Index behind self.
    return new_index_object(std::move(index));
  });
}


// Functions that take arguments have the four-parameter vectorcall form, so they need the fastcall
// wrapper and both flags; the METH_NOARGS ones are entered directly.
PyMethodDef filtered_methods[] = {
    {"reduced", py::fastcall<filtered_reduced>(), METH_FASTCALL | METH_KEYWORDS, "reduced($self, **kwargs)\n--\n\n"},
    {"reduced_query", py::fastcall<filtered_reduced_query>(), METH_FASTCALL | METH_KEYWORDS,
     "reduced_query($self, query)\n--\n\n"},
    {"collect", filtered_collect, METH_NOARGS, "collect($self)\n--\n\n"},
    {"rebase", filtered_rebase, METH_NOARGS, "rebase($self)\n--\n\n"},
    {"count", filtered_count, METH_NOARGS,
     "count($self)\n--\n\nThe number of objects collect() would return, without building the list."},
    {"first", filtered_first, METH_NOARGS,
     "first($self)\n--\n\nThe object collect() would list first, or None."},
    {"head", py::fastcall<filtered_head>(), METH_FASTCALL | METH_KEYWORDS,
     "head($self, n)\n--\n\ncollect()[:n], without building the rest."},
    {"order_by", py::fastcall<filtered_order_by>(), METH_FASTCALL | METH_KEYWORDS,
     "order_by($self, attr, *, descending=False, limit=None)\n--\n\n"
     "The objects whose attribute holds a number (int or float, not NaN, not inside a container), sorted by "
     "it, equal numbers in collect() order; the first `limit` of them."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot filtered_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(filtered_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(filtered_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(filtered_traverse)},
    {Py_tp_methods, filtered_methods},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC goes with the traverse slot and the untracking in filtered_dealloc. Without
// Py_TPFLAGS_BASETYPE the class cannot be subclassed.
PyType_Spec filtered_spec = {
    "builtins.FilteredIndex",
    sizeof(PyFilteredIndex),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    filtered_slots,
};

}  // namespace

PyObject* filtered_index_type_object() { return py::type_once(filtered_type_ptr, filtered_spec); }

// Takes over the view and adds its own reference to index, so the caller keeps its one. Failure is
// thrown, not returned as null, so callers need a py::boundary_object around them.
PyObject* new_filtered_index(FilteredView view, PyObject* index) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(py::check(filtered_index_type_object()));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw py::PyErrAlready{};
  // Tracked from allocation on (zero-filled until here); the fields are set
  // before anything else can allocate, and so collect.
  PyFilteredIndex* made = reinterpret_cast<PyFilteredIndex*>(self);
  // tp_alloc returns zeroed memory in which no constructor has run, so the view is constructed in
  // place; assigning to it would treat those bytes as a live object.
  new (&made->view) FilteredView(std::move(view));
  made->index = Py_XNewRef(index);
  return self;
}

// Consumes one reference per pointer: PyList_SET_ITEM steals it, and if the list cannot be created
// each one is released before the throw. Callers must not release the objects afterwards, and no
// entry may be null.
PyObject* list_of(std::vector<PyObject*> objects) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(objects.size()));
  if (list == nullptr) {
    for (PyObject* o : objects) Py_DECREF(o);
    throw py::PyErrAlready{};
  }
  for (size_t i = 0; i < objects.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), objects[i]);
  return list;
}

}  // namespace qm
