#pragma once
// Keyword arguments of a call (`reduced(name="a", age=3)`) read as a keyword
// query.

#include "binding/python.h"
#include "index/core/query/keyword_query.h"

namespace qm {

/// Keyword arguments as a dict (null when the call passed none). Needs the
/// GIL. Each value is classified before its name is read; a value the value
/// model cannot hold raises as at every other top level (OverflowError,
/// UnicodeEncodeError), so does a name with lone surrogates; a non-str name
/// raises TypeError. Throws py::PyErrAlready with the error set.
KeywordQuery kwargs_to_query(PyObject* kwargs);
/// The same for the fast-call convention: `kwnames` (null when there are no
/// keywords) names the values `kwvalues[0..len(kwnames))`.
KeywordQuery kwargs_to_query(PyObject* const* kwvalues, PyObject* kwnames);

}  // namespace qm
