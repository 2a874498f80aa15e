#include "index/core/record.h"

#include <string>
#include <utility>

#include "index/core/id_alloc.h"
#include "index/core/index.h"

namespace qm {

Indexable::Indexable(Indexable&& o) noexcept
    : indexes(std::move(o.indexes)), attributes(std::move(o.attributes)), id(o.id), owns_id(std::exchange(o.owns_id, false)) {}

Indexable& Indexable::operator=(Indexable&& o) noexcept {
  if (this != &o) {
    if (owns_id) free_id(id);
    indexes = std::move(o.indexes);
    attributes = std::move(o.attributes);
    id = o.id;
    owns_id = std::exchange(o.owns_id, false);
  }
  return *this;
}

Indexable::~Indexable() {
  if (owns_id) free_id(id);
}

Indexable Indexable::make_default() {
  auto list = std::make_shared<Mutex<MembershipList>>();
  auto map = std::make_shared<Mutex<AttributeMap>>();
  return Indexable(std::move(list), std::move(map), allocate_id(), true);
}

void Indexable::register_index(IndexMeta index) const {
  auto list = indexes->lock();
  register_in_list<IndexAPI>(*list, std::move(index), IndexAPI::no_index());
}

std::string debug_stored_indexable(const StoredIndexable& v) {
  std::string s = "StoredIndexable { python_handle: ";
  s += debug_py_ref(v.python_handle ? v.python_handle->get() : nullptr);
  s += ", owned_handle: ";
  if (!v.record) return s + "None }";
  const Indexable& r = *v.record;
  s += "IndexAPI { id: " + std::to_string(r.id) + ", attributes: Mutex { data: ";
  if (auto guard = r.attributes->try_lock()) {
    s += (**guard).debug_text([](const PyValue& value) { return value.debug_text(); });
  } else {
    s += "<locked>";
  }
  s += ", poisoned: false, .. } } }";
  return s;
}

}  // namespace qm
