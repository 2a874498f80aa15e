#pragma once
// PyQueryExpr: the Python class whose instances each hold one immutable
// QueryExpr, built by its fourteen static constructors.

#include "binding/python.h"
#include "index/core/query/query_expr.h"

namespace qm {

/// The class (created once per process, borrowed); null with an exception
/// set on failure. Needs the GIL.
PyObject* query_expr_type_object();

/// The tree held by a PyQueryExpr instance, or null when `obj` is not one.
/// Needs the GIL for the type check only: the tree is immutable and stays
/// valid, readable from any thread without the GIL, while a reference to
/// `obj` is held. Copy it to keep it beyond that.
const QueryExpr* query_expr_of(PyObject* obj);

/// query_expr_of for an argument named `arg_name`: anything but a
/// PyQueryExpr raises TypeError("argument '<arg_name>': '<type>' object
/// cannot be converted to 'PyQueryExpr'") and throws py::PyErrAlready.
const QueryExpr& extract_query_expr(const char* arg_name, PyObject* obj);

}  // namespace qm
