#pragma once
// Argument parsing for fast-call functions and for constructors, with the
// module's TypeError texts:
//   "f() missing 1 required positional argument: 'b'"
//   "f() takes 2 positional arguments but 3 were given"
//   "f() got an unexpected keyword argument 'c'"
//   "f() got multiple values for argument 'a'"
// and, for a failed conversion of one argument, "argument 'a': <message>".

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "binding/errors.h"
#include "binding/python.h"

namespace qm::py {

/// A fast-call function (METH_FASTCALL, with or without METH_KEYWORDS) as a
/// method table entry holds it.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

class Signature {
 public:
  /// `name` as users see it in messages, e.g. "sum_as_string()" or
  /// "Index.add_object()"; the first `required` parameters are required.
  Signature(const char* name, std::initializer_list<const char*> params, size_t required)
      : name_(name), params_(params), required_(required) {}
  Signature(const char* name, std::initializer_list<const char*> params)
      : Signature(name, params, params.size()) {}

  size_t size() const { return params_.size(); }
  const char* param(size_t i) const { return params_[i]; }

  /// Fast-call convention (args, nargs, kwnames). Fills `out[0..size())` with
  /// borrowed references, null for absent optional parameters.
  void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  /// Tuple-and-dict convention (constructors). `kwargs` may be null.
  void parse(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  void place_keyword(PyObject* key, PyObject* value, size_t nargs, PyObject** out) const;
  void finish(size_t nargs, PyObject** out) const;
  [[noreturn]] void too_many(size_t given) const;

  const char* name_;
  std::vector<const char*> params_;
  size_t required_;
};

/// Re-raises the pending conversion error of argument `name`: a TypeError
/// becomes TypeError("argument '<name>': <message>") caused by the original;
/// every other exception type propagates unchanged.
[[noreturn]] void argument_error(const char* name);

/// Runs conv(obj) and reports a failure as an error of argument `name`.
template <class Conv>
decltype(auto) extract_argument(const char* name, PyObject* obj, Conv&& conv) {
  try {
    return conv(obj);
  } catch (const PyErrAlready&) {
    argument_error(name);
  }
}

/// The qualified name of `obj`'s type, as conversion messages show it
/// ("int", "NoneType", "Indexable").
std::string type_name(PyObject* obj);

/// Raises TypeError("'<type name>' object cannot be converted to '<target>'"),
/// the conversion message of an object of the wrong class.
[[noreturn]] void raise_cannot_convert(PyObject* obj, const char* target);

/// For functions that take no keyword arguments (such as `*args` only):
/// raises "<name> got an unexpected keyword argument '<k>'" for the first
/// keyword of a fast call. `kwnames` may be null.
void reject_keywords(const char* name, PyObject* kwnames);

/// For keyword-only functions: raises "<name> takes 0 positional arguments
/// but N were given" when a fast call passed positional arguments.
void reject_positional(const char* name, Py_ssize_t nargs);

/// Converts to an unsigned 64-bit integer: an exact int directly, anything
/// else through __index__. Throws PyErrAlready with the interpreter's error.
unsigned long long to_u64(PyObject* obj);

}  // namespace qm::py
