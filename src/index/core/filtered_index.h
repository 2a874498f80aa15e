#pragma once
// Engine side of filtered views: narrowing a view further and rebuilding a
// view into a new, independent index.

#include <cstdint>
#include <memory>
#include <vector>

#include "index/core/index.h"

namespace qm {

/// The view's ids matching every keyword (evaluated within the view's ids).
Bitmap view_keyword_ids(const FilteredView& view, const KeywordQuery& keywords);
/// The view's ids matching `expr`.
Bitmap view_query_ids(const FilteredView& view, const QueryExpr& expr);
/// The view's ids whose attribute `path` (dotted as in queries) holds a
/// number (an int or a float, not a NaN, not inside a container), ordered by
/// it (descending with `descending`), equal numbers in ascending id order
/// (collect() order); at most `limit`. Ids whose slot another object took
/// after the view was made are left out. Must be called without the GIL.
std::vector<uint32_t> view_order_by(const FilteredView& view, SmallStr path, bool descending, uint64_t limit);

/// A new top-level index holding the view's objects, indexed from their
/// current attribute values and registered in their membership lists. Ids
/// without an item slot are skipped. Must be called without the GIL.
std::shared_ptr<IndexAPI> rebase_view(const FilteredView& view);

}  // namespace qm
