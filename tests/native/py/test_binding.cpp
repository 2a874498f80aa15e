/*
 * Checks how C++ failures cross into Python, how locks react to a panic, and how a reference
 * dropped without the GIL is released. The boundary helpers run a callable and turn what it throws
 * into a pending Python exception plus a failure value. The tests call the Python C API directly,
 * so they need a running interpreter and start with the GIL held.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "util/panic.h"
#include "util/sync.h"

namespace qm {
namespace {

using py::Ref;

struct BoundaryCase {
  const char* what;
  void (*fail)();
  PyObject* const* expected_type;  // null: the panic exception
};

TEST(Boundary, EveryFailureBecomesAPythonException) {
  const BoundaryCase cases[] = {
      {"panic", [] { panic("invariant broken"); }, nullptr},
      {"std exception", [] { throw std::logic_error("logic"); }, nullptr},
      {"bad_alloc", [] { throw std::bad_alloc(); }, &PyExc_MemoryError},
      {"python error", [] { py::raise(PyExc_ValueError, "bad value"); }, &PyExc_ValueError},
      {"unknown", [] { throw 42; }, nullptr},
  };
  for (const BoundaryCase& c : cases) {
    PyObject* result = py::boundary_object([&]() -> PyObject* {
      c.fail();
      // Reached only if a case fails to throw; the non-null result then fails the check below.
      return Py_NewRef(Py_None);
    });
    EXPECT_EQ(result, nullptr) << c.what;
    // Must stop the test here, because PyErr_ExceptionMatches may not be called without a pending
    // exception.
    ASSERT_TRUE(PyErr_Occurred()) << c.what;
    PyObject* type = c.expected_type ? *c.expected_type : py::panic_exception_type();
    EXPECT_TRUE(PyErr_ExceptionMatches(type)) << c.what;
    // Leaves no pending exception behind for the next case.
    PyErr_Clear();
  }
  // The panic exception derives from BaseException directly and carries the message.
  PyObject* panic_type = py::panic_exception_type();
  // With this base, a Python `except Exception` does not catch a panic.
  EXPECT_EQ(reinterpret_cast<PyTypeObject*>(panic_type)->tp_base, reinterpret_cast<PyTypeObject*>(PyExc_BaseException));
  EXPECT_EQ(py::boundary<int>(-1, []() -> int { panic("the message"); }), -1);
  PyObject *type, *value, *tb;
  // Fetching clears the pending exception and hands over its references, hence the releases at the
  // end; the traceback may be null. Normalizing makes the value an instance whose str() is the
  // message.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref text = Ref::steal(PyObject_Str(value));
  EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "the message");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

TEST(Boundary, PoisonedLockPanicsOnNextUse) {
  Mutex<int> m(1);
  RwLock<int> rw(2);
  // Both guards are destroyed while the panic unwinds, which is what poisons their locks.
  EXPECT_THROW(
      {
        auto g = m.lock();
        auto w = rw.write();
        panic("while holding");
      },
      Panic);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_TRUE(rw.is_poisoned());
  try {
    // A message passed to lock() replaces the default one that the read below reports.
    m.lock("cannot read from indexable");
    FAIL();
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "cannot read from indexable");
  }
  try {
    rw.read();
    FAIL();
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), kPoisonedLockMessage);
  }
  // A panic while only reading does not poison a reader-writer lock.
  RwLock<int> clean(3);
  EXPECT_THROW(
      {
        auto r = clean.read();
        panic("reader");
      },
      Panic);
  EXPECT_FALSE(clean.is_poisoned());
}

TEST(DeferredDecref, ReleasedWithoutTheGilThenDrained) {
  PyObject* obj = PyList_New(0);
  Py_INCREF(obj);  // our probe reference
  // Two references: the one from creation, which the handle takes over, and the probe, which keeps
  // the object alive for the last count.
  const Py_ssize_t before = Py_REFCNT(obj);
  {
    py::PyHandle handle = py::make_handle(Ref::steal(obj));  // takes the list's own reference
    // Declared after the handle, so it is destroyed first and the GIL is held again when the block
    // ends.
    py::AllowThreads nogil;
    handle.reset();  // no GIL: queued
  }
  EXPECT_EQ(Py_REFCNT(obj), before) << "the release waits for a thread holding the GIL";
  py::drain_deferred_decrefs();
  EXPECT_EQ(Py_REFCNT(obj), before - 1);
  Py_DECREF(obj);
}

}  // namespace
}  // namespace qm
