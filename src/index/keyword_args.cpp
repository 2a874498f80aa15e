/*
 * Turns a call's keyword arguments into a KeywordQuery, taken either from a dict or from the
 * fast-call tuple of names with its parallel array of values. Both forms reserve room first, then
 * pass each pair through the same insert step.
 */
#include "index/keyword_args.h"

#include "binding/errors.h"
#include "binding/text.h"
#include "index/classify.h"
#include "util/oom.h"

namespace qm {

namespace {

SmallStr keyword_name(PyObject* key) {
  if (!PyUnicode_Check(key)) py::raise(PyExc_TypeError, "keywords must be strings");
  return SmallStr(py::utf8(key));
}

void insert(KeywordQuery& query, PyObject* key, PyObject* value) {
  // The order decides which error the caller sees: a value that cannot be classified raises first,
  // even when its key is not a str.
  PyValue operand = classify_value(value);
  SmallStr path = keyword_name(key);
  query.insert_or_assign(std::move(path), std::move(operand));
  oom::check();
}

}  // namespace

KeywordQuery kwargs_to_query(PyObject* kwargs) {
  KeywordQuery query;
  if (kwargs == nullptr) return query;
  query.reserve(static_cast<size_t>(PyDict_GET_SIZE(kwargs)));
  oom::check();
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) insert(query, key, value);
  return query;
}

KeywordQuery kwargs_to_query(PyObject* const* kwvalues, PyObject* kwnames) {
  KeywordQuery query;
  if (kwnames == nullptr) return query;
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  query.reserve(static_cast<size_t>(n));
  oom::check();
  for (Py_ssize_t i = 0; i < n; ++i) insert(query, PyTuple_GET_ITEM(kwnames, i), kwvalues[i]);
  return query;
}

}  // namespace qm
