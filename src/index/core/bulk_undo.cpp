#include "index/core/bulk_undo.h"

#include <mutex>
#include <utility>

#include "index/core/query/query.h"

namespace qm {

void forget_new_members(const IndexAPI& index, std::span<Indexable* const> records, const std::vector<char>& fresh,
                        ReplacedItems& replaced) {
  size_t next = 0;  // the first entry of `replaced` at or after position i
  for (size_t i = 0; i < records.size(); ++i) {
    while (next < replaced.size() && replaced[next].first < i) ++next;
    if (!fresh[i]) continue;
    // Alive: its slot (or `replaced`) holds it until the exchange below, and
    // its Python object (which holds it too) lives until the GIL is back.
    const Indexable& record = *records[i];
    // Under the object's lock, so that an assignment to it sees it either in
    // the index with its values or out of it without them. Its current
    // values are what an assignment since may have re-indexed; removing a
    // value that was never indexed, or unlinking a child that was never
    // linked, changes nothing.
    auto attributes = record.attributes.lock(kCannotReadIndexable);
    BusyObject busy(record.id, &*attributes);
    for (const auto& [attribute, value] : *attributes) index.remove_index(record.id, attribute, value);
    index.allowed->write()->remove(record.id);
    StoredItem back = next < replaced.size() && replaced[next].first == i ? std::move(replaced[next].second)
                                                                          : placeholder_item();
    index.items->write()->exchange(record.id, std::move(back));  // the slot holds an object: no allocation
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
}

void UnionUndo::run(const IndexAPI& mine, const IndexAPI& other) {
  // Children leave the reach below, which locks other objects.
  NestingLock nesting = lock_nesting();
  {
    // `other`'s container elements came along with the structure unions,
    // under its masked ids (which no other map uses).
    auto theirs = other.query_maps->read();
    auto maps = mine.query_maps->read();
    for (const auto& [attribute, their_map] : *theirs) {
      QueryMap* map = find_map(*maps, attribute);
      if (map == nullptr) continue;
      std::vector<std::pair<uint32_t, PyValue>> elements;
      {
        auto owners = their_map->masked_to_owner.read();
        owners->for_each([&](uint32_t, const OwnedElements& record) {
          for (size_t k = 0; k < record.size(); ++k) elements.emplace_back(record.masked_id(k), record.element(k));
        });
      }
      for (const auto& [masked_id, value] : elements) map->remove_unlinked(value, masked_id);
    }
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    const Indexable& record = *taken[i].indexable;
    auto attributes = record.attributes.lock(kCannotReadIndexable);
    BusyObject busy(record.id, &*attributes);
    for (const auto& [attribute, value] : *attributes) mine.remove_index(record.id, attribute, value);
    mine.allowed->write()->remove(record.id);
    auto table = mine.items->write();
    if (record.id < table->size()) table->exchange(record.id, std::move(previous[i]));  // no allocation
  }
}

}  // namespace qm
