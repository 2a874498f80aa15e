#include "module_classes.h"

namespace qm {

std::span<const ClassEntry> module_classes() {
  // Order: Index, Indexable, FilteredIndex, PyQueryExpr.
  static const ClassEntry entries[] = {{nullptr, nullptr}};
  return std::span<const ClassEntry>(entries, 0);
}

}  // namespace qm
