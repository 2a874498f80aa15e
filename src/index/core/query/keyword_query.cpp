/*
 * Turns each keyword entry into an equality clause, and cuts a path at its first dot only.
 */
#include "index/core/query/keyword_query.h"

#include <string_view>

namespace qm {

std::vector<QueryExpr> keyword_clauses(const KeywordQuery& query) {
  std::vector<QueryExpr> clauses;
  clauses.reserve(query.size());
  for (const auto& [path, value] : query) clauses.emplace_back(QueryExpr::Eq{path, value});
  return clauses;
}

AttrParts attr_parts(SmallStr path) {
  const std::string_view text = path.view();
  const size_t dot = text.find('.');
  // Moving `path` is fine here because `text`, which views it, is not read again.
  if (dot == std::string_view::npos) return AttrParts{std::move(path), std::nullopt};
  return AttrParts{SmallStr(text.substr(0, dot)), SmallStr(text.substr(dot + 1))};
}

}  // namespace qm
