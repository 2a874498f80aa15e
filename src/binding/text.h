#pragma once
// The UTF-8 text of Python strings.

#include <optional>
#include <string_view>

#include "binding/python.h"

namespace qm::py {

/// The UTF-8 text of the str `s` (CPython caches it in the object, so it
/// stays valid while `s` lives). Throws PyErrAlready with the error set when
/// `s` has none (lone surrogates) or memory runs out.
std::string_view utf8(PyObject* s);

/// The same, empty instead of raising (no error is left set).
std::optional<std::string_view> utf8_if_any(PyObject* s);

}  // namespace qm::py
