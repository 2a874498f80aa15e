/*
 * Binds call arguments to parameter slots and raises the TypeErrors for calls that do not fit.
 * Both parse overloads go through the same steps: refuse surplus positional arguments, write each
 * slot with a positional value or null, let place_keyword fill slots by name, then let finish
 * check the required ones. A null slot means "not given" throughout, so the slots have to be
 * written before the first keyword is placed. The remaining functions convert values or word
 * errors for callers, and failures leave by throwing with a Python error set.
 */
#include "binding/args.h"

#include <cstring>

#include "binding/ref.h"
#include "binding/text.h"

namespace qm::py {

namespace {

// Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the "and".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += "'";
    s += names[i];
    s += "'";
  }
  return s;
}

}  // namespace

void Signature::too_many(size_t given) const {
  std::string msg = name_;
  msg += " takes ";
  // With optional parameters the text gives a range: one required of two, called with three, reads
  // "takes from 1 to 2 positional arguments but 3 were given".
  if (required_ != params_.size()) {
    msg += "from " + std::to_string(required_) + " to ";
  }
  msg += std::to_string(params_.size()) + " positional argument";
  // Singular only for exactly one parameter that is required; a single optional one reads "from 0
  // to 1 positional arguments".
  if (params_.size() != 1 || required_ != params_.size()) msg += "s";
  msg += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise(PyExc_TypeError, msg);
}

void Signature::place_keyword(PyObject* key, PyObject* value, size_t nargs, PyObject** out) const {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
  const std::string_view text = utf8(key);
  for (size_t i = 0; i < params_.size(); ++i) {
    if (text == params_[i]) {
      // The slot is taken if a positional argument covers it or an earlier keyword already filled
      // it.
      if (i < nargs || out[i] != nullptr) {
        raise(PyExc_TypeError, std::string(name_) + " got multiple values for argument '" + params_[i] + "'");
      }
      out[i] = value;
      return;
    }
  }
  raise(PyExc_TypeError,
        std::string(name_) + " got an unexpected keyword argument '" + std::string(text) + "'");
}

// Looks only at the first required_ slots and collects every gap, so one error names them all.
// Optional slots stay null for the caller to default.
void Signature::finish(size_t, PyObject** out) const {
  std::vector<const char*> missing;
  for (size_t i = 0; i < required_; ++i)
    if (out[i] == nullptr) missing.push_back(params_[i]);
  if (!missing.empty()) {
    raise(PyExc_TypeError, std::string(name_) + " missing " + std::to_string(missing.size()) +
                               " required positional argument" + (missing.size() == 1 ? "" : "s") +
                               ": " + quoted_list(missing));
  }
}

void Signature::parse(PyObject* const* args, Py_ssize_t nargs_in, PyObject* kwnames, PyObject** out) const {
  // The raw count may carry the vectorcall offset flag in its top bit; the macro masks it off, and
  // without that the size check would see a huge number.
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargs_in));
  if (nargs > params_.size()) too_many(nargs);
  for (size_t i = 0; i < params_.size(); ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the positional ones in args: with two positional arguments, the value
    // for kwnames[0] is args[2].
    for (Py_ssize_t k = 0; k < nkw; ++k)
      place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<size_t>(k)], nargs, out);
  }
  finish(nargs, out);
}

void Signature::parse(PyObject* args, PyObject* kwargs, PyObject** out) const {
  const size_t nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (nargs > params_.size()) too_many(nargs);
  for (size_t i = 0; i < params_.size(); ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  // The dict yields borrowed references, so the filled slots are valid only while args and kwargs
  // are alive.
  if (kwargs != nullptr) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(key, value, nargs, out);
  }
  finish(nargs, out);
}

void argument_error(const char* name) {
  // Needs a pending error. Subclasses of TypeError match too and come out as a plain TypeError
  // with the original as cause.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrAlready{};
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The fetched value may not be an exception instance yet, and the traceback and cause calls
  // below need one.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref original = Ref::steal(value);
  Py_XDECREF(type);
  if (tb != nullptr) {
    PyException_SetTraceback(original.get(), tb);
    Py_DECREF(tb);
  }
  Ref text = Ref::steal(PyObject_Str(original.get()));
  if (!text) throw PyErrAlready{};
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) throw PyErrAlready{};
  Ref wrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!wrapped) throw PyErrAlready{};
  PyException_SetCause(wrapped.get(), original.release());  // steals
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
  throw PyErrAlready{};
}

std::string type_name(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  // Heap types, such as classes defined in Python, carry a qualified name, so a nested class shows
  // as Outer.Inner. If no text can be had from it, tp_name is used instead.
  if (PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) {
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(t)->ht_qualname;
    if (qualname != nullptr) {
      if (const auto text = utf8_if_any(qualname)) return std::string(*text);
    }
  }
  // Static types carry their module in tp_name ("numpy.int64"): keep the last part.
  const char* name = t->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : name;
}

void raise_cannot_convert(PyObject* obj, const char* target) {
  raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to '" + target + "'");
}

void reject_keywords(const char* name, PyObject* kwnames) {
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) return;
  PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
  raise(PyExc_TypeError, std::string(name) + " got an unexpected keyword argument '" + std::string(utf8(key)) + "'");
}

void reject_positional(const char* name, Py_ssize_t nargs) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargs);
  if (n > 0) {
    raise(PyExc_TypeError, std::string(name) + " takes 0 positional arguments but " + std::to_string(n) +
                               (n == 1 ? " was" : " were") + " given");
  }
}

unsigned long long to_u64(PyObject* obj) {
  if (PyLong_CheckExact(obj)) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // The error return value is also the legitimate result for 2**64 - 1, so only a pending error
    // tells them apart. Negative or larger ints fail here with OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrAlready{};
    return v;
  }
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) throw PyErrAlready{};
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrAlready{};
  return v;
}

}  // namespace qm::py
