#pragma once
// Engine side of filtered views: narrowing a view further and rebuilding a
// view into a new, independent index.

#include <memory>

#include "index/core/index.h"

namespace qm {

/// The view's ids matching every keyword (evaluated within the view's ids).
Bitmap view_keyword_ids(const FilteredView& view, const KeywordQuery& keywords);
/// The view's ids matching `expr`.
Bitmap view_query_ids(const FilteredView& view, const QueryExpr& expr);
/// A new top-level index holding the view's objects, indexed from their
/// current attribute values and registered in their membership lists. Ids
/// without an item slot are skipped. Must be called without the GIL.
std::shared_ptr<IndexAPI> rebase_view(const FilteredView& view);

}  // namespace qm
