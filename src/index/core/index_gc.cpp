#include "index/core/index_gc.h"

#include <optional>
#include <utility>

#include "util/engine_gate.h"
#include "util/panic.h"

namespace qm {

namespace {

template <class T>
std::optional<typename RwLock<T>::ReadGuard> read_if_free(const RwLock<T>& lock) {
  try {
    return lock.try_read();
  } catch (const Panic&) {
    return std::nullopt;  // poisoned: left alone
  }
}

template <class T>
std::optional<typename RwLock<T>::WriteGuard> write_if_free(RwLock<T>& lock) {
  try {
    return lock.try_write();
  } catch (const Panic&) {
    return std::nullopt;
  }
}

// The object of `handle`, when the `shares` holders the caller knows of are
// all the holders the handle has.
int visit_handle(const py::PyHandle& handle, long shares, visitproc visit, void* arg) {
  if (handle && handle.use_count() == shares) Py_VISIT(handle->get());
  return 0;
}

int visit_value(const PyValue& value, visitproc visit, void* arg);

// The elements of a container whose box no other holder shares (the
// callers check the box).
int visit_unshared_elements(const IterableValue& container, visitproc visit, void* arg) {
  for (const PyValue& element : container.elements()) {
    if (const int rc = visit_value(element, visit, arg)) return rc;
  }
  return 0;
}

int visit_value(const PyValue& value, visitproc visit, void* arg) {
  // The payload of an indexable or container value shares the value's own
  // handle: those shares belong to this one value.
  const StoredIndexable* child = value.as_indexable();
  const IterableValue* container = value.as_iterable();
  long shares = 1;
  if (child != nullptr && child->python_handle == value.obj) ++shares;
  if (container != nullptr && container->container == value.obj) ++shares;
  if (const int rc = visit_handle(value.obj, shares, visit, arg)) return rc;
  if (child != nullptr && child->python_handle != value.obj) {
    if (const int rc = visit_handle(child->python_handle, 1, visit, arg)) return rc;
  }
  if (container != nullptr) {
    if (container->container != value.obj) {
      if (const int rc = visit_handle(container->container, 1, visit, arg)) return rc;
    }
    // Elements shared with an object's attribute map (the value's box, or the
    // elements behind it) are that object's.
    if (!value.cast.payload_shared()) {
      if (const int rc = visit_unshared_elements(*container, visit, arg)) return rc;
    }
  }
  return 0;
}

// The container an owner's elements were recorded from. Its box is shared
// with the value the owner holds, whose holder reports what it reaches; only
// a box held here alone is this index's to report.
int visit_container(const CastValue& container, visitproc visit, void* arg) {
  const IterableValue* iterable = container.as_iterable();
  if (iterable == nullptr || container.payload_shared()) return 0;
  if (const int rc = visit_handle(iterable->container, 1, visit, arg)) return rc;
  return visit_unshared_elements(*iterable, visit, arg);
}

int visit_map(const QueryMap& map, visitproc visit, void* arg);

int visit_index(const IndexAPI& index, visitproc visit, void* arg) {
  // Slots of the placeholder share its handle with every other such slot:
  // they are never reported, and a sparse table does not even hold them.
  if (auto table = read_if_free(*index.items)) {
    int rc = 0;
    (*table)->for_each_held([&](uint32_t, const StoredItem& item) {
      if (rc == 0) rc = visit_handle(item.py_object, 1, visit, arg);
    });
    if (rc != 0) return rc;
  }
  auto maps = read_if_free(*index.query_maps);
  if (!maps) return 0;
  for (const auto& [attribute, map] : **maps) {
    if (const int rc = visit_map(*map, visit, arg)) return rc;
  }
  // The reach, which only this index owns (a reach has none of its own).
  if (const IndexAPI* reach = index.reach_alone()) return visit_index(*reach, visit, arg);
  return 0;
}

int visit_map(const QueryMap& map, visitproc visit, void* arg) {
  int rc = 0;
  map.exact.for_each_free_shard([&](const ExactMap::Map& shard) {
    for (const auto& entry : shard) {
      if (rc != 0) return;
      rc = visit_value(entry.first, visit, arg);
    }
  });
  if (rc != 0) return rc;
  if (auto owners = read_if_free(map.masked_to_owner)) {
    (*owners)->for_each([&](uint32_t, const OwnedElements& record) {
      if (rc == 0) rc = visit_container(record.container(), visit, arg);
    });
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int traverse_index_references(const IndexAPI& index, visitproc visit, void* arg) {
  return visit_index(index, visit, arg);
}

bool empty_index_if_unused(const IndexAPI& index) noexcept {
  // Inside an engine call this thread may be changing the tables itself.
  if (EngineGate::held() != EngineGate::Mode::None) return false;
  if (!EngineGate::try_enter_exclusive()) return false;
  // Declared before the guards, so released after them: releasing runs
  // finalisers, which may call into the engine.
  QueryMapTable maps, reach_maps;
  ItemTable items, reach_items;
  Bitmap members, reach_members;
  ReachCounts reach_counts;
  {
    struct LeaveGate {
      ~LeaveGate() { EngineGate::leave_exclusive(); }
    } leave;
    auto maps_guard = write_if_free(*index.query_maps);
    auto members_guard = write_if_free(*index.allowed);
    auto items_guard = write_if_free(*index.items);
    if (!maps_guard || !members_guard || !items_guard) return false;
    // The reach holds objects too, and goes empty with the index (a reach
    // that a call in progress holds as well is not this index's alone).
    const IndexAPI* reach = index.reach_alone();
    if (reach == nullptr && index.reach_if_any() != nullptr) return false;
    if (reach != nullptr) {
      auto reach_maps_guard = write_if_free(*reach->query_maps);
      auto reach_members_guard = write_if_free(*reach->allowed);
      auto reach_items_guard = write_if_free(*reach->items);
      auto reach_counts_guard = write_if_free(*reach->reach_counts);
      if (!reach_maps_guard || !reach_members_guard || !reach_items_guard || !reach_counts_guard) return false;
      reach_maps.swap(**reach_maps_guard);
      reach_items.swap(**reach_items_guard);
      std::swap(reach_members, **reach_members_guard);
      std::swap(reach_counts, **reach_counts_guard);
    }
    // Swaps only, which allocate nothing. The relations go with the maps.
    maps.swap(**maps_guard);
    items.swap(**items_guard);
    std::swap(members, **members_guard);
  }
  return true;
}

}  // namespace qm
