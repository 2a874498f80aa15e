#include "index/core/filtered_index.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "index/core/query/keyword_query.h"
#include "index/core/query/query_ops.h"
#include "index/core/structures/string_interner/string_interner.h"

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

namespace {

using KeyedIds = std::vector<std::pair<NumKey, uint32_t>>;

const QueryMap* map_named(const QueryMapTable& maps, std::string_view name) {
  const std::optional<uint32_t> attribute = INTERNER->lookup(name);
  return attribute ? find_map(maps, *attribute) : nullptr;
}

// Every id of `candidates` whose `path` holds a number, with its key, in no
// particular order. A dotted path reads the head's nested index: an owner
// takes the key of the child its head attribute holds directly (children
// held inside containers are paired with masked ids, never candidates).
// `held`: the index whose table `maps` is, when it is a reach (the rest of a
// path through the reach's own objects stays under the same hold).
KeyedIds keyed_ids(const QueryMapTable& maps, const Bitmap& candidates, SmallStr path,
                   const IndexAPI* held = nullptr) {
  AttrParts parts = attr_parts(std::move(path));
  const QueryMap* map = map_named(maps, parts.head.view());
  if (map == nullptr) return {};
  KeyedIds out;
  if (!parts.rest) {
    auto numbers = map->numerical.read();
    const std::vector<uint32_t> ids = numbers->ordered_ids(candidates).to_vector();
    const std::vector<NumKey> keys = numbers->keys_of(ids);
    out.reserve(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) out.emplace_back(keys[k], ids[k]);
    return out;
  }
  const std::shared_ptr<IndexAPI> nested = map->nested_if_any();
  if (!nested) return {};
  const Bitmap children = map->relation->read()->children_of_ids(candidates);
  if (children.is_empty()) return {};
  KeyedIds child_keys;
  if (nested.get() == held) {
    child_keys = keyed_ids(maps, children, std::move(*parts.rest), held);
  } else {
    auto nested_maps = nested->query_maps->read();
    child_keys = keyed_ids(*nested_maps, children, std::move(*parts.rest), nested.get());
  }
  auto relation = map->relation->read();
  for (const auto& [key, child] : child_keys) {
    Bitmap owners = relation->owners_of(child);
    owners.and_inplace(candidates);
    for (uint32_t owner : owners) out.emplace_back(key, owner);
  }
  return out;
}

std::vector<uint32_t> ordered_ids(const QueryMapTable& maps, const Bitmap& candidates, const SmallStr& path,
                                  bool descending, uint64_t limit) {
  AttrParts parts = attr_parts(path);
  if (!parts.rest) {
    // One attribute of this index: the walk over its slices.
    const QueryMap* map = map_named(maps, parts.head.view());
    if (map == nullptr) return {};
    return map->numerical.read()->ordered(candidates, descending, limit);
  }
  KeyedIds keyed = keyed_ids(maps, candidates, path);
  const auto before = [descending](const auto& a, const auto& b) {
    if (a.first != b.first) return descending ? b.first < a.first : a.first < b.first;
    return a.second < b.second;
  };
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(limit, keyed.size()));
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(kept), keyed.end(), before);
  std::vector<uint32_t> out;
  out.reserve(kept);
  for (size_t k = 0; k < kept; ++k) out.push_back(keyed[k].second);
  return out;
}

}  // namespace

std::vector<uint32_t> view_order_by(const FilteredView& view, SmallStr path, bool descending, uint64_t limit) {
  Bitmap candidates = view.result;
  for (;;) {
    std::vector<uint32_t> ids;
    {
      auto maps = view.query_maps->read();
      ids = ordered_ids(*maps, candidates, path, descending, limit);
    }
    // An id whose slot another object took after the view was made belongs
    // to an object the view never matched: it leaves the candidates, and
    // the order is taken again without it.
    Bitmap stale;
    {
      auto items = view.items->read();
      for (uint32_t id : ids) {
        if (id >= items->size() || (*items)[id].is_placeholder() || (*items)[id].joined > view.taken_at) stale.add(id);
      }
    }
    if (stale.is_empty()) return ids;
    candidates.andnot_inplace(stale);
  }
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
      index->items->write()->exchange(id, std::move(item));  // the placeholder: no allocation
      index->allowed->write()->add(id);
      continue;
    }
    const IndexableRef record = item.indexable;
    // The list stays held with the map: the object may reach itself and
    // join the new index's reach (see IndexAPI::add_one).
    auto list = record->indexes.lock();
    register_in_list<IndexAPI>(*list, link, IndexAPI::no_index());
    auto attributes = record->attributes.lock(kCannotReadIndexable);
    index->add_object(link, id, std::move(item), std::move(attributes), &*list);
  }
  return index;
}

}  // namespace qm
