/*
 * Lists the classes the module exposes, pairing each name with a function that returns its type
 * object. Registration walks this static table in order, which also sets their order in `__all__`.
 */
#include "module_classes.h"

#include "index/indexable.h"
#include "index/interfaces/filtered_index.h"
#include "index/interfaces/index.h"
#include "index/interfaces/query.h"

namespace qm {

std::span<const ClassEntry> module_classes() {
  // Order: Index, Indexable, FilteredIndex, PyQueryExpr.
  static const ClassEntry entries[] = {
      {"Index", index_type_object},
      {"Indexable", indexable_type_object},
      {"FilteredIndex", filtered_index_type_object},
      {"PyQueryExpr", query_expr_type_object},
  };
  return entries;
}

}  // namespace qm
