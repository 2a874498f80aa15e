/*
 * Both readers hand out views into the str's own buffer without copying, and differ only in how
 * failure surfaces.
 */
#include "binding/text.h"

#include "binding/errors.h"

namespace qm::py {

std::string_view utf8(PyObject* s) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s, &len);
  if (text == nullptr) throw PyErrAlready{};
  // The explicit length keeps embedded NULs: "a\0b" gives 3 bytes, not 1.
  return std::string_view(text, static_cast<size_t>(len));
}

std::optional<std::string_view> utf8_if_any(PyObject* s) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s, &len);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(text, static_cast<size_t>(len));
}

}  // namespace qm::py
