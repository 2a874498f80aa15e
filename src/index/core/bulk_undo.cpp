#include "index/core/bulk_undo.h"

#include <mutex>
#include <utility>

#include "index/core/query/query.h"

namespace qm {

void forget_new_members(const IndexAPI& index, std::span<const StoredItem> batch, const std::vector<char>& fresh,
                        std::vector<StoredItem>& previous) {
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!fresh[i]) continue;
    const Indexable& record = *batch[i].indexable;
    // Under the object's lock, so that an assignment to it sees it either in
    // the index with its values or out of it without them. Its current
    // values are what an assignment since may have re-indexed; removing a
    // value that was never indexed, or unlinking a child that was never
    // linked, changes nothing.
    auto attributes = record.attributes.lock(kCannotReadIndexable);
    for (const auto& [attribute, value] : *attributes) index.remove_index(record.id, attribute, value);
    index.allowed->write()->remove(record.id);
    (*index.items->write())[record.id] = std::move(previous[i]);
  }
}

UnionUndo::UnionUndo(const IndexAPI& mine, const IndexAPI& other) {
  Bitmap their_only;
  {
    auto theirs = other.allowed->read();
    auto ours = mine.allowed->read();
    their_only = Bitmap::andnot(*theirs, *ours);
  }
  taken.reserve(their_only.cardinality());
  previous.reserve(their_only.cardinality());
  {
    auto their_items = other.items->read();
    auto my_items = mine.items->read();
    for (uint32_t id : their_only) {
      if (id >= their_items->size()) continue;
      taken.push_back((*their_items)[id]);
      previous.push_back(id < my_items->size() ? (*my_items)[id] : StoredItem::placeholder());
    }
  }
  const size_t attributes = other.query_maps->read()->size();
  nested_before.resize(attributes);
  auto maps = mine.query_maps->read();
  for (size_t a = 0; a < attributes && a < maps->size(); ++a) {
    if (std::shared_ptr<IndexAPI> nested = (*maps)[a]->nested_if_any()) nested_before[a] = *nested->allowed->read();
  }
}

void UnionUndo::run(const IndexAPI& mine, const IndexAPI& other) {
  // Objects leave their nested indexes below, which locks other objects.
  NestingLock nesting = lock_nesting();
  {
    // `other`'s container elements came along with the structure unions,
    // under its masked ids (which no other map uses).
    auto theirs = other.query_maps->read();
    auto maps = mine.query_maps->read();
    for (size_t a = 0; a < theirs->size() && a < maps->size(); ++a) {
      std::vector<std::pair<uint32_t, PyValue>> elements;
      {
        auto owners = (*theirs)[a]->masked_to_owner.read();
        for (const auto& [owner, list] : owners->elements_of) elements.insert(elements.end(), list.begin(), list.end());
      }
      for (const auto& [masked_id, value] : elements) (*maps)[a]->remove_unlinked(value, masked_id);
    }
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    const Indexable& record = *taken[i].indexable;
    auto attributes = record.attributes.lock(kCannotReadIndexable);
    for (const auto& [attribute, value] : *attributes) mine.remove_index(record.id, attribute, value);
    mine.allowed->write()->remove(record.id);
    auto table = mine.items->write();
    if (record.id < table->size()) (*table)[record.id] = std::move(previous[i]);
  }
  // Children that came in with the nested unions and whose owners have gone
  // (or whose pairs were never recorded) leave too.
  std::vector<std::shared_ptr<IndexAPI>> nested;
  {
    auto maps = mine.query_maps->read();
    for (size_t a = 0; a < nested_before.size() && a < maps->size(); ++a) nested.push_back((*maps)[a]->nested_if_any());
  }
  for (size_t a = 0; a < nested.size(); ++a) {
    if (!nested[a]) continue;
    const Bitmap entered = Bitmap::andnot(*nested[a]->allowed->read(), nested_before[a]);
    for (uint32_t child : entered) {
      if (nested[a]->parent_relation->read()->has_child(child)) continue;
      IndexableRef record;
      {
        auto table = nested[a]->items->read();
        if (child < table->size()) record = (*table)[child].indexable;
      }
      if (record) QueryMap::leave_nested(nested[a], *record);
    }
  }
}

}  // namespace qm
