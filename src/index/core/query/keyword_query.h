#pragma once
// Keyword queries (`reduced(name="a", age=3)`) and attribute paths.
//
// Keyword arguments become a map from attribute path to value; each entry
// stands for one equality clause, and the clauses form a conjunction. A path
// is split one dot at a time while evaluation descends into nested indexes.

#include <cstddef>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "binding/python.h"
#include "index/core/query/query_expr.h"
#include "index/value.h"
#include "util/fast_hash.h"
#include "util/oom.h"
#include "util/small_str.h"

namespace qm {

/// The fast hasher over a string's digest.
struct SmallStrHash {
  size_t operator()(const SmallStr& s) const { return hash::fin(hash::mix(0, hash::digest(s.view()))); }
};

/// Attribute path -> operand. Iteration order is unspecified. Allocations are
/// covered (util/oom.h): check after inserting.
using KeywordQuery = absl::flat_hash_map<SmallStr, PyValue, SmallStrHash, std::equal_to<SmallStr>,
                                         oom::CoveredAllocator<std::pair<const SmallStr, PyValue>>>;

/// Keyword arguments as a dict (null when the call passed none). Needs the
/// GIL. Each value is classified before its name is read; a value the value
/// model cannot hold raises as at every other top level (OverflowError,
/// UnicodeEncodeError), so does a name with lone surrogates; a non-str name
/// raises TypeError. Throws py::PyErrAlready with the error set.
KeywordQuery kwargs_to_query(PyObject* kwargs);
/// The same for the fast-call convention: `kwnames` (null when there are no
/// keywords) names the values `kwvalues[0..len(kwnames))`.
KeywordQuery kwargs_to_query(PyObject* const* kwvalues, PyObject* kwnames);

/// One `Eq(path, value)` clause per entry, in the map's iteration order.
std::vector<QueryExpr> keyword_clauses(const KeywordQuery& query);

/// A path split at its first dot. `rest` is absent when the path has no dot,
/// and may be empty or hold further dots otherwise.
struct AttrParts {
  SmallStr head;
  std::optional<SmallStr> rest;
};

/// "a.b.c" -> ("a", "b.c"); "a" -> ("a", absent); "a." -> ("a", "");
/// ".a" -> ("", "a"). Works on UTF-8 bytes (the dot never splits a character).
AttrParts attr_parts(SmallStr path);

}  // namespace qm
