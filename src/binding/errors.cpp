/*
 * Sets Python errors on behalf of C++ code and sorts the ones already pending. The functions that
 * throw do so only with an error set, while the noexcept ones just leave it set, because boundary
 * calls into them from its catch handler, where nothing may escape.
 */
#include "binding/errors.h"

#include <new>

#include "util/engine_errors.h"
#include "util/panic.h"

namespace qm::py {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrAlready{};
}

void clear_ordinary_error() {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return;
  // MemoryError is itself an Exception, so it has to be excluded by name to stay pending.
  if (PyErr_GivenExceptionMatches(type, PyExc_Exception) && !PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) {
    PyErr_Clear();
    return;
  }
  throw PyErrAlready{};
}

PyObject* panic_exception_type() {
  // Created under the GIL; the function-local static makes concurrent first
  // uses agree on one type.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "Quillmere.PanicException",
        "An internal invariant of Quillmere was violated (for example a lock poisoned by an "
        "earlier failure). The operation was abandoned.",
        PyExc_BaseException, nullptr);
    return t;
  }();
  return type;
}

void set_panic(const std::string& message) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // creating the type failed: its error is set
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  // If the text cannot be built, the error from that attempt stays set in place of the panic.
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows to select a handler by type, so this may run only inside a catch block; elsewhere a
    // bare throw terminates the process.
    throw;
  } catch (const PyErrAlready&) {
    if (!PyErr_Occurred()) set_panic("an error was reported without an exception");
  } catch (const Panic& e) {
    set_panic(e.what());
  } catch (const IdsExhausted&) {
    PyErr_SetString(PyExc_OverflowError, "all 32-bit object ids are in use");
  } catch (const StackExhausted&) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while following nested objects");
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler must come before the general one
    // or memory failures would turn into panics.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("unknown internal error");
  }
}

}  // namespace qm::py
