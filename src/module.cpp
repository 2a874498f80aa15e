// The extension's entry point: builds the module once per process and
// registers the function and the classes.

#include <atomic>
#include <charconv>
#include <limits>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/fork.h"
#include "binding/ref.h"
#include "index/indexable.h"
#include "module_classes.h"

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "0+unknown"
#endif

namespace qm {
namespace {

using py::Ref;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "Quillmere",
    "Quillmere keeps in-memory indexes over Python objects and answers attribute queries on them.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Interpreter that first initialised the module; the module refuses others.
std::atomic<int64_t> owner_interpreter{-1};
// The module object, filled once under the GIL and kept for the process.
PyObject* module_cell = nullptr;

PyObject* sum_as_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary_object([&]() -> PyObject* {
    static const py::Signature sig("sum_as_string()", {"a", "b"});
    PyObject* argv[2];
    sig.parse(args, nargs, kwnames, argv);
    const unsigned long long a = py::extract_argument("a", argv[0], py::to_u64);
    const unsigned long long b = py::extract_argument("b", argv[1], py::to_u64);
    char buf[std::numeric_limits<unsigned long long>::digits10 + 1];
    const auto res = std::to_chars(buf, buf + sizeof buf, a + b);  // wraps modulo 2^64
    return PyUnicode_FromStringAndSize(buf, res.ptr - buf);
  });
}

PyMethodDef sum_as_string_def = {
    "sum_as_string", py::fastcall<sum_as_string>(),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string."};

// `_new_indexable()`: an Indexable without attributes, what a pickled or
// copied Indexable is rebuilt from (the class's __module__ is "builtins",
// so pickle finds the class through this function of the module).
PyObject* new_indexable(PyObject*, PyObject*) {
  return py::boundary_object([&]() -> PyObject* {
    return py::check(PyObject_CallNoArgs(py::check(indexable_type_object())));
  });
}

PyMethodDef new_indexable_def = {"_new_indexable", new_indexable, METH_NOARGS, "_new_indexable()\n--\n\n"};

void add_to_all(PyObject* module, const char* name, PyObject* value) {
  // Adds `value` under `name` and appends the name to __all__ (created if missing).
  PyObject* dict = PyModule_GetDict(module);
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  Ref owned_all;
  if (all == nullptr) {
    owned_all = Ref::steal(py::check(PyList_New(0)));
    py::check_status(PyDict_SetItemString(dict, "__all__", owned_all.get()));
    all = owned_all.get();
  }
  Ref name_obj = Ref::steal(py::check(PyUnicode_FromString(name)));
  py::check_status(PyList_Append(all, name_obj.get()));
  py::check_status(PyModule_AddObjectRef(module, name, value));
}

void register_contents(PyObject* module) {
  Ref modname = Ref::steal(py::check(PyUnicode_FromString("Quillmere")));
  Ref fn = Ref::steal(py::check(PyCFunction_NewEx(&sum_as_string_def, module, modname.get())));
  Ref fn_name = Ref::steal(py::check(PyObject_GetAttrString(fn.get(), "__name__")));
  if (!PyUnicode_Check(fn_name.get())) py::raise(PyExc_TypeError, "function name is not a str");
  add_to_all(module, PyUnicode_AsUTF8(fn_name.get()), fn.get());
  for (const ClassEntry& entry : module_classes()) {
    PyObject* type = py::check(entry.type());  // created once per process, borrowed
    add_to_all(module, entry.name, type);
  }
  Ref rebuild = Ref::steal(py::check(PyCFunction_NewEx(&new_indexable_def, module, modname.get())));
  py::check_status(PyModule_AddObjectRef(module, "_new_indexable", rebuild.get()));
  // The package version (__all__ does not list it).
  py::check_status(PyModule_AddStringConstant(module, "__version__", QUILLMERE_VERSION));
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return nullptr;
  int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Quillmere does not support sub-interpreters: it can only be imported once per "
                    "process, in the interpreter that imported it first");
    return nullptr;
  }
  if (module_cell != nullptr) return Py_NewRef(module_cell);
  return py::boundary_object([&]() -> PyObject* {
    Ref module = Ref::steal(py::check(PyModule_Create(&module_def)));
    register_contents(module.get());
    py::install_fork_handlers();
    module_cell = Py_NewRef(module.get());
    return module.release();
  });
}

}  // namespace
}  // namespace qm

PyMODINIT_FUNC PyInit_Quillmere(void) { return qm::init_module(); }
