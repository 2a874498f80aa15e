#pragma once
// The single place where C++ failures become Python exceptions.
//
// Inside the module, a Python error is reported by setting it and throwing
// `PyErrAlready`. Every function the interpreter calls runs its body through
// `boundary`, which returns the error value with an exception set for every
// failure: a pending Python error stays; a Panic (invariant violation,
// poisoned lock) becomes the panic exception; exhausted ids an OverflowError;
// std::bad_alloc (OutOfMemory from the engine, util/oom.h) a MemoryError;
// anything else a panic. No C++ exception
// reaches the interpreter.

#include <exception>
#include <string>
#include <type_traits>

#include "binding/gil.h"
#include "binding/python.h"
#include "util/sync.h"

namespace qm::py {

/// Thrown after a Python exception has been set. A reported error, not an
/// invariant violation: locks it unwinds through stay usable.
struct PyErrAlready : RecoverableError {};

/// Throws PyErrAlready if `p` is null (a Python API call failed).
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw PyErrAlready{};
  return p;
}
inline void check_status(int rc) {
  if (rc < 0) throw PyErrAlready{};
}

/// For a call whose failure the caller can do without (a probe with a
/// fallback): clears the pending error when it is an ordinary one, an
/// Exception other than MemoryError. Any other error (KeyboardInterrupt,
/// SystemExit, MemoryError, the panic exception, any BaseException that is
/// not an Exception) belongs to the caller's caller: it stays set and
/// PyErrAlready is thrown. Does nothing when no error is set.
void clear_ordinary_error();

/// Sets `type(message)` and throws PyErrAlready.
[[noreturn]] void raise(PyObject* type, const std::string& message);

/// The panic exception type: a direct subclass of BaseException, created on
/// first use and kept for the life of the process.
PyObject* panic_exception_type();

/// Sets the panic exception with `message` as the current error.
void set_panic(const std::string& message) noexcept;

/// Converts the C++ exception being handled into a Python error.
void set_error_from_current_exception() noexcept;

/// Runs `body` for the interpreter. `body` returns R; on failure the result
/// is `error_value` with a Python exception set. Deferred decrefs are drained
/// on the way out, when no engine lock can be held any more.
template <class R, class F>
R boundary(R error_value, F&& body) noexcept {
  R result = error_value;
  try {
    result = body();
  } catch (...) {
    set_error_from_current_exception();
    result = error_value;
  }
  if (!DeferScope::active()) drain_deferred_decrefs();
  return result;
}

/// `boundary` for functions returning a new reference.
template <class F>
PyObject* boundary_object(F&& body) noexcept {
  return boundary<PyObject*>(nullptr, std::forward<F>(body));
}

}  // namespace qm::py
