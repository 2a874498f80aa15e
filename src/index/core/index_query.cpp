// The index's query entry points: an expression or a keyword query evaluated
// over the member set (the evaluator is index/core/query/query_ops.h).

#include "index/core/index.h"
#include "index/core/query/keyword_query.h"
#include "index/core/query/query_ops.h"

namespace qm {

FilteredView IndexAPI::reduced_query(const QueryExpr& expr) const {
  auto maps = query_maps->read();
  auto ids = allowed->read();
  Bitmap result = evaluate_query(*maps, *ids, expr);
  // An expression query never answers with an id outside the member set.
  result.and_inplace(*ids);
  return FilteredView{query_maps, items, std::move(result), join_clock_now()};
}

Bitmap IndexAPI::keyword_ids(const KeywordQuery& keywords) const {
  const std::vector<QueryExpr> clauses = keyword_clauses(keywords);
  auto maps = query_maps->read();
  auto ids = allowed->read();
  return evaluate_and_queries_vec(*maps, *ids, clauses);
}

FilteredView IndexAPI::reduced(const KeywordQuery& keywords) const {
  Bitmap result = keyword_ids(keywords);
  // Read after the evaluation: every object it found has joined by now.
  return FilteredView{query_maps, items, std::move(result), join_clock_now()};
}

}  // namespace qm
