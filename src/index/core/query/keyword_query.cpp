#include "index/core/query/keyword_query.h"

#include <string_view>

#include "binding/errors.h"

namespace qm {

namespace {

SmallStr keyword_name(PyObject* key) {
  if (!PyUnicode_Check(key)) py::raise(PyExc_TypeError, "keywords must be strings");
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &len);
  if (text == nullptr) throw py::PyErrAlready{};
  return SmallStr(std::string_view(text, static_cast<size_t>(len)));
}

void insert(KeywordQuery& query, PyObject* key, PyObject* value) {
  PyValue operand = PyValue::from_py(value);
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

std::vector<QueryExpr> keyword_clauses(const KeywordQuery& query) {
  std::vector<QueryExpr> clauses;
  clauses.reserve(query.size());
  for (const auto& [path, value] : query) clauses.emplace_back(QueryExpr::Eq{path, value});
  return clauses;
}

AttrParts attr_parts(SmallStr path) {
  const std::string_view text = path.view();
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return AttrParts{std::move(path), std::nullopt};
  return AttrParts{SmallStr(text.substr(0, dot)), SmallStr(text.substr(dot + 1))};
}

}  // namespace qm
