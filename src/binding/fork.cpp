#include "binding/fork.h"

#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/locking.h"
#include "binding/ref.h"
#include "util/engine_gate.h"

namespace qm::py {

namespace {

// Whether the before-fork handler holds the gate. Only the forking thread
// touches it, with the GIL held.
bool held_for_fork = false;

PyObject* before_fork(PyObject*, PyObject*) {
  // A thread that is inside an engine call itself cannot fork safely from
  // there; it never does, since no Python code runs under the gate.
  if (EngineGate::held() == EngineGate::Mode::None) {
    enter_engine_exclusive_gil_safe();
    held_for_fork = true;
  }
  Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  if (held_for_fork) {
    held_for_fork = false;
    EngineGate::leave_exclusive();
  }
  Py_RETURN_NONE;
}

PyObject* after_fork_in_child(PyObject*, PyObject*) {
  if (held_for_fork) {
    held_for_fork = false;
    EngineGate::reset_in_child();
  }
  reset_deferred_queue_in_child();
  Py_RETURN_NONE;
}

PyMethodDef before_def = {"_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef parent_def = {"_after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr};
PyMethodDef child_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

bool installed = false;

}  // namespace

void install_fork_handlers() {
  if (installed) return;
  Ref os = Ref::steal(check(PyImport_ImportModule("os")));
  Ref reg = Ref::steal(check(PyObject_GetAttrString(os.get(), "register_at_fork")));
  Ref before = Ref::steal(check(PyCFunction_New(&before_def, nullptr)));
  Ref parent = Ref::steal(check(PyCFunction_New(&parent_def, nullptr)));
  Ref child = Ref::steal(check(PyCFunction_New(&child_def, nullptr)));
  Ref args = Ref::steal(check(PyTuple_New(0)));
  Ref kwargs = Ref::steal(check(Py_BuildValue("{sOsOsO}", "before", before.get(), "after_in_parent", parent.get(),
                                              "after_in_child", child.get())));
  Ref result = Ref::steal(check(PyObject_Call(reg.get(), args.get(), kwargs.get())));
  installed = true;
}

}  // namespace qm::py
