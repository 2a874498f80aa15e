#include "index/core/index.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/fast_hash.h"
#include "util/oom.h"

namespace qm::reach {

namespace {

struct Task {
  std::shared_ptr<IndexAPI> reach;
  StoredIndexable child;
};
thread_local std::vector<Task> tasks;
thread_local int open_scopes = 0;

void register_once(MembershipList& list, const std::shared_ptr<IndexAPI>& reach) {
  for (const IndexMeta& entry : list)
    if (entry.lock().get() == reach.get()) return;
  register_in_list<IndexAPI>(list, reach, IndexAPI::no_index());
}

// Brings one object in or out of `reach`, as its count and membership say;
// true when it entered.
bool bring(const std::shared_ptr<IndexAPI>& reach, const StoredIndexable& child) {
  const Indexable& record = *child.record;
  const uint32_t id = record.id;
  BusyObject::Entry* const busy = BusyObject::find(id);
  std::optional<MembershipLock::Guard> list_guard;
  std::optional<AttributeLock::Guard> map_guard;
  MembershipList* list = nullptr;
  HeldValues values;
  if (busy != nullptr) {
    // This thread holds the object already (it reached itself).
    list = BusyObject::list_of(*busy);
    values = BusyObject::values_for(*busy, reach.get());
  } else {
    list_guard.emplace(record.indexes.lock());
    list = &**list_guard;
    map_guard.emplace(record.attributes.lock(kCannotReadIndexable));
    values = HeldValues{&**map_guard};
  }
  bool paired = false, condemned = false;
  {
    auto counts = reach->reach_counts->read();
    paired = counts->pairs.contains(id);
    condemned = counts->condemned.contains(id);
  }
  const bool member = reach->allowed->read()->contains(id);
  if (paired && !condemned && !member) {
    // Registered first, so that an assignment from here on re-indexes the
    // object in the reach; a registration left by a failure below is
    // harmless (assignment skips indexes that do not hold the object).
    if (list != nullptr) {
      register_once(*list, reach);
    } else {
      auto held = record.indexes.lock();
      register_once(*held, reach);
    }
    if (busy != nullptr) busy->holds_new.reserve(busy->holds_new.size() + 1);
    {
      std::optional<BusyObject> mark;
      if (busy == nullptr) mark.emplace(id, values.map, list);
      reach->add_values(reach, id, StoredItem(child.python_handle, child.record), values);
    }
    if (busy != nullptr) BusyObject::entered(*busy, reach);
    return true;
  }
  if ((!paired || condemned) && member) {
    {
      std::optional<BusyObject> mark;
      if (busy == nullptr) mark.emplace(id, values.map, list);
      reach->remove_values(id, values);
    }
    if (busy != nullptr) BusyObject::left(*busy, reach.get());
  }
  return false;
}

// A settle that brought at least this many objects into one reach ends with
// IndexAPI::compact over it (as a bulk load of as many does).
constexpr size_t kCompactedEntries = 1024;

// The reaches one settle touched, with how many objects entered each.
struct Seen {
  std::shared_ptr<IndexAPI> reach;
  size_t entered = 0;
};
using SeenReaches = std::vector<Seen>;

Seen& remember(SeenReaches& seen, const std::shared_ptr<IndexAPI>& reach) {
  for (Seen& known : seen)
    if (known.reach == reach) return known;
  return seen.emplace_back(Seen{reach});
}

// Settles the queue until it is empty. A task leaves the queue only once it
// is done: on failure the rest stays queued.
void drain(SeenReaches& seen) {
  while (!tasks.empty()) {
    const size_t at = tasks.size() - 1;
    // Copies: bringing queues more tasks, which may move the queue.
    const std::shared_ptr<IndexAPI> reach = tasks[at].reach;
    const StoredIndexable child = tasks[at].child;
    Seen& noted = remember(seen, reach);
    // A task without a child only asks for the reach to be looked at for
    // a sweep.
    if (child.record && bring(reach, child)) ++noted.entered;
    if (at + 1 != tasks.size()) std::swap(tasks[at], tasks.back());
    tasks.pop_back();
  }
}

// The members of `reach` reached from the members of its index, through
// the pairs of the index's maps and then of the reach's own.
Bitmap reached_members(const IndexAPI& root, const IndexAPI& reach) {
  Bitmap reached;
  std::vector<uint32_t> pending;
  const auto visit = [&](uint32_t child) {
    if (reached.add_checked(child)) pending.push_back(child);
  };
  {
    auto maps = root.query_maps->read();
    for (const auto& [attribute, map] : *maps) map->relation->read()->for_each_pair([&](uint32_t, uint32_t child) {
      visit(child);
    });
  }
  // Object -> the children its values hold (an element's masked id stands
  // for the object that holds its container).
  // Covered allocations (util/oom.h): checked once the map is built.
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>, hash::U32Hash, std::equal_to<uint32_t>,
                      oom::CoveredAllocator<std::pair<const uint32_t, std::vector<uint32_t>>>>
      children_of;
  {
    auto maps = reach.query_maps->read();
    for (const auto& [attribute, map] : *maps) {
      auto owners = map->masked_to_owner.read();
      auto pairs = map->relation->read();
      pairs->for_each_pair([&](uint32_t owner, uint32_t child) {
        for (;;) {
          const uint32_t up = owners->owner_of(owner);
          if (up == IdTable::kNone) break;
          owner = up;
        }
        children_of[owner].push_back(child);
      });
    }
  }
  oom::check();
  while (!pending.empty()) {
    const uint32_t id = pending.back();
    pending.pop_back();
    const auto it = children_of.find(id);
    if (it == children_of.end()) continue;
    for (uint32_t child : it->second) visit(child);
  }
  return reached;
}

}  // namespace

Scope::Scope() : outermost_(open_scopes++ == 0) {}
Scope::~Scope() { --open_scopes; }

void make_room() {
  if (tasks.size() == tasks.capacity()) tasks.reserve(std::max<size_t>(16, 2 * tasks.capacity()));
}

void queue(const std::shared_ptr<IndexAPI>& reach, const StoredIndexable& child) noexcept {
  tasks.push_back(Task{reach, child});
}

void settle() {
  Scope scope;  // children linked meanwhile are only queued
  SeenReaches seen;
  for (;;) {
    drain(seen);
    std::shared_ptr<IndexAPI> due;
    for (const Seen& known : seen) {
      auto counts = known.reach->reach_counts->read();
      if (counts->sweep_due()) {
        due = known.reach;
        break;
      }
    }
    if (!due) break;
    sweep(due);
  }
  for (const Seen& known : seen)
    if (known.entered >= kCompactedEntries) known.reach->compact();
  // A queue grown by one wide settle gives its memory back.
  constexpr size_t kKeptTasks = 1024;
  if (tasks.capacity() > kKeptTasks) std::vector<Task>().swap(tasks);
}

void sweep(const std::shared_ptr<IndexAPI>& reach) {
  Scope scope;
  const std::shared_ptr<IndexAPI> root = reach->parent.lock();
  if (!root) {
    // The index this reach serves is going away: nothing is swept, and the
    // reach is no longer due (settle would ask for this sweep forever).
    auto counts = reach->reach_counts->write();
    counts->suspects = 0;
    counts->swept_total = counts->total;
    return;
  }
  Bitmap condemned;
  {
    const Bitmap reached = reached_members(*root, *reach);
    auto members = reach->allowed->read();
    condemned = Bitmap::andnot(*members, reached);
  }
  {
    auto counts = reach->reach_counts->write();
    counts->suspects = 0;
    counts->swept_total = counts->total;
    if (condemned.is_empty()) return;
    counts->condemned = condemned;
  }
  // Whatever happens, nothing stays condemned: an object that a later pair
  // makes reachable again must be able to enter.
  struct Pardon {
    const IndexAPI& reach;
    ~Pardon() {
      auto counts = reach.reach_counts->write();
      counts->condemned = Bitmap();
      counts->swept_total = counts->total;
    }
  } pardon{*reach};
  std::vector<StoredIndexable> leaving;
  {
    auto table = reach->items->read();
    for (uint32_t id : condemned) {
      if (id >= table->size()) continue;
      const StoredItem& item = (*table)[id];
      if (!item.is_placeholder()) leaving.push_back(StoredIndexable{item.py_object, item.indexable});
    }
  }
  for (const StoredIndexable& child : leaving) {
    make_room();
    queue(reach, child);
  }
  SeenReaches seen;
  drain(seen);
}

std::string problems(const IndexAPI& index) {
  const std::shared_ptr<IndexAPI> reach = index.reach_if_any();
  if (!reach || reach.get() == &index) return "";
  absl::flat_hash_map<uint32_t, uint32_t> counted;
  size_t total = 0;
  std::string found;
  const auto tally = [&](const IndexAPI& holder, const char* which) {
    const Bitmap members = *holder.allowed->read();
    auto maps = holder.query_maps->read();
    for (const auto& [attribute, map] : *maps) {
      const Bitmap masked = *map->masked.read();
      auto pairs = map->relation->read();
      if (const std::string broken = pairs->validate(); !broken.empty() && found.empty())
        found = std::string(which) + " relation: " + broken;
      pairs->for_each_pair([&](uint32_t owner, uint32_t child) {
        ++counted[child];
        ++total;
        if (found.empty() && !members.contains(owner) && !masked.contains(owner))
          found = std::string(which) + " pair of owner " + std::to_string(owner) + " that is neither member nor element";
      });
    }
  };
  tally(index, "index");
  tally(*reach, "reach");
  if (!found.empty()) return found;
  // Container elements are recorded under the container each owner holds.
  for (const IndexAPI* holder : {&index, static_cast<const IndexAPI*>(reach.get())}) {
    struct Recorded {
      uint32_t owner;
      uint32_t attribute;
      CastValue container;
    };
    std::vector<Recorded> recorded;
    {
      auto maps = holder->query_maps->read();
      for (const auto& [attribute, map] : *maps) {
        const Bitmap masked = *map->masked.read();
        auto owners = map->masked_to_owner.read();
        owners->for_each([&](uint32_t owner, const OwnedElements& record) {
          // A container inside a container belongs to an element.
          if (!masked.contains(owner)) recorded.push_back(Recorded{owner, attribute, record.container()});
        });
      }
    }
    std::vector<IndexableRef> records;
    {
      auto table = holder->items->read();
      for (const Recorded& entry : recorded) {
        if (entry.owner >= table->size() || (*table)[entry.owner].is_placeholder())
          return "elements recorded for " + std::to_string(entry.owner) + ", which has no item";
        records.push_back((*table)[entry.owner].indexable);
      }
    }
    for (size_t k = 0; k < recorded.size(); ++k) {
      auto attributes = records[k]->attributes.lock(kCannotReadIndexable);
      const PyValue* value = attributes->get(recorded[k].attribute);
      if (value == nullptr || value->as_iterable() != recorded[k].container.as_iterable())
        return "elements recorded for " + std::to_string(recorded[k].owner) + " from a container it no longer holds";
    }
  }
  const Bitmap members = *reach->allowed->read();
  {
    auto counts = reach->reach_counts->read();
    if (counts->total != total)
      return "the reach counts " + std::to_string(counts->total) + " pairs, the relations hold " + std::to_string(total);
    if (!counts->condemned.is_empty()) return "objects left condemned";
    if (counts->pairs.size() != counted.size())
      return "the reach counts " + std::to_string(counts->pairs.size()) + " objects, the relations name " +
             std::to_string(counted.size());
    for (const auto& [child, n] : counted) {
      const auto it = counts->pairs.find(child);
      if (it == counts->pairs.end() || it->second != n)
        return "object " + std::to_string(child) + " is counted " +
               std::to_string(it == counts->pairs.end() ? 0 : it->second) + " times, named by " + std::to_string(n) +
               " pairs";
      if (!members.contains(child)) return "object " + std::to_string(child) + " has pairs but is no member";
  }
  if (members.cardinality() != counted.size())
    return std::to_string(members.cardinality()) + " members, " + std::to_string(counted.size()) + " counted";
  }
  auto table = reach->items->read();
  for (uint32_t id : members) {
    if (id >= table->size() || (*table)[id].is_placeholder())
      return "member " + std::to_string(id) + " without its item";
    if ((*table)[id].indexable->id != id) return "member " + std::to_string(id) + " holds another object";
  }
  return "";
}

}  // namespace qm::reach
