#include "index/reindex.h"

#include <memory>

#include "absl/container/inlined_vector.h"
#include "index/core/index.h"
#include "util/oom.h"

namespace qm {

void reindex_attribute(const MembershipList& entries, uint32_t id, uint32_t attribute, const PyValue* old,
                       const PyValue& value, BusyObject* busy) {
  absl::InlinedVector<std::shared_ptr<IndexAPI>, 4> changed;
  changed.reserve(entries.size());  // recording a change must not fail
  reach::Scope scope;
  oom::undo_on_failure(
      [&] {
        const IndexAPI* previous = nullptr;
        for (const IndexMeta& entry : entries) {
          std::shared_ptr<IndexAPI> index = entry.lock();
          if (!index || index.get() == previous) continue;
          previous = index.get();
          // The list still names indexes that have since let the object go
          // (narrowed away, or an unlinked child): they must not take its
          // values, or they would hold values of an id they do not track, and
          // a union would carry those over as if they were current.
          if (!index->allowed->read()->contains(id)) continue;
          // Each index takes the value whole or not at all.
          index->replace_index(index, id, attribute, old, value);
          changed.push_back(std::move(index));
        }
        if (scope.outermost()) reach::settle();
      },
      [&] {
        if (busy != nullptr) busy->undoing();
        for (const std::shared_ptr<IndexAPI>& index : changed) {
          // Settling may have let the object go from a reach meanwhile.
          if (!index->allowed->read()->contains(id)) continue;
          if (busy != nullptr) busy->reverted(index.get());
          if (old != nullptr) {
            index->replace_index(index, id, attribute, &value, *old);
          } else {
            index->remove_index(id, attribute, value);
          }
        }
        if (!scope.outermost()) return;
        reach::settle();
        if (busy == nullptr) return;
        // A reach the object entered with the new value, and still holds it
        // in (a cycle through the new value keeps it there), gets the old one
        // back too; entering anything meanwhile took the old one already.
        for (const std::shared_ptr<IndexAPI>& index : busy->take_holding_new()) {
          if (!index->allowed->read()->contains(id)) continue;
          if (old != nullptr) {
            index->replace_index(index, id, attribute, &value, *old);
          } else {
            index->remove_index(id, attribute, value);
          }
        }
        reach::settle();
      });
}

}  // namespace qm
