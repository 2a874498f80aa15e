#include "index/core/filtered_index.h"

#include "index/core/query/query_ops.h"

namespace qm {

Bitmap view_keyword_ids(const FilteredView& view, const KeywordQuery& keywords) {
  const std::vector<QueryExpr> clauses = keyword_clauses(keywords);
  auto maps = view.query_maps->read();
  return evaluate_and_queries_vec(*maps, view.result, clauses);
}

Bitmap view_query_ids(const FilteredView& view, const QueryExpr& expr) {
  Bitmap result;
  {
    auto maps = view.query_maps->read();
    result = evaluate_query(*maps, view.result, expr);
  }
  result.and_inplace(view.result);
  return result;
}

std::shared_ptr<IndexAPI> rebase_view(const FilteredView& view) {
  NestingLock nesting = lock_nesting();
  auto index = std::make_shared<IndexAPI>();
  const IndexLink link = index;
  std::vector<std::pair<uint32_t, StoredItem>> slots;
  {
    auto items = view.items->read();
    for (uint32_t id : view.result) {
      if (id < items->size()) slots.emplace_back(id, (*items)[id]);
    }
  }
  {
    auto items = index->items->write();
    grow_items(*items, view.result.is_empty() ? 1 : static_cast<size_t>(view.result.maximum()) + 1);
  }
  for (auto& [id, item] : slots) {
    if (item.is_placeholder() || item.joined > view.taken_at) {
      // A slot reset by narrowing, or taken by another object after the
      // view was made (the view never matched that one): carried over as
      // the placeholder, nothing to index.
      if (!item.is_placeholder()) item = StoredItem::placeholder();
      (*index->items->write())[id] = std::move(item);
      index->allowed->write()->add(id);
      continue;
    }
    const std::shared_ptr<const Indexable> record = item.indexable;
    record->register_index(link);
    auto attributes = record->attributes->lock(kCannotReadIndexable);
    index->add_object(link, id, std::move(item), std::move(attributes));
  }
  return index;
}

}  // namespace qm
