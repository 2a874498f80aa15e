#pragma once
// Evaluation of query trees into id bitmaps against one index's attribute
// table. The caller holds the table's read lock for the whole call; each rule
// takes the read lock of the one structure it reads. Nothing here raises or
// needs the GIL, and attribute names are looked up, never interned.

#include <vector>

#include "index/core/index.h"
#include "index/core/query/query_expr.h"
#include "index/core/structures/bitmap/bitmap.h"

namespace qm {

/// The ids satisfying `expr`; `allowed` is the universe of negation, the
/// candidates of ordered scans and the filter of membership tests.
Bitmap evaluate_query(const QueryMapTable& query_maps, const Bitmap& allowed, const QueryExpr& expr);

/// The conjunction of `clauses`, evaluated in rank order (cheap equalities
/// first, ordered scans last), each clause with what the earlier ones left
/// as its allowed set. An empty list gives a copy of `allowed`.
Bitmap evaluate_and_queries_vec(const QueryMapTable& query_maps, const Bitmap& allowed,
                                const std::vector<QueryExpr>& clauses);

}  // namespace qm
