#include "index/core/record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <utility>

#include "index/core/id_alloc.h"
#include "index/core/index.h"
#include "util/cell_pool.h"

namespace qm {

Indexable::Indexable(AttributeMap&& map, uint32_t id) : attributes(std::move(map)), id(id) {
  if constexpr (lock_rank::kEnabled) {
    indexes.set_rank(lock_rank::kMembershipList);
    attributes.set_rank(lock_rank::kAttributeMap);
  }
}

Indexable::~Indexable() { free_id(id); }

IndexableRef Indexable::make(AttributeMap&& map, uint32_t id) {
  Indexable* record;
  try {
    record = new Indexable(std::move(map), id);
  } catch (...) {
    free_id(id);
    throw;
  }
  return IndexableRef::adopt(record);
}

IndexableRef Indexable::make_default() { return make(AttributeMap(), allocate_id()); }

namespace record_ref_detail {
void retain(const Indexable* record) noexcept {
  if (record->refs_.fetch_add(1, std::memory_order_relaxed) == UINT32_MAX) [[unlikely]] {
    std::fputs("Quillmere: an object's record has 2^32 references\n", stderr);
    std::abort();
  }
}
void release(const Indexable* record) noexcept {
  if (record->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record;
}
}  // namespace record_ref_detail

void Indexable::register_index(IndexMeta index) const {
  auto list = indexes.lock();
  register_in_list<IndexAPI>(*list, std::move(index), IndexAPI::no_index());
}

namespace {

// What malloc spends on a block of `n` bytes: its header, rounded to 16.
size_t heap_block(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// The shared owner behind a handle (binding/ref.h): the reference and its
// count, in a pool cell.
constexpr size_t kHandleBlock = CellPool::kCellBytes;
// The shared box of a container or an indexable value (value.h): a count
// beside the payload.
constexpr size_t kBoxHeader = 8;

// What a value holds natively beyond its own bytes: the owner behind its
// handle, the bytes of a str made natively (a str from Python lends its own),
// a container's box and classified elements, an indexable's box.
size_t value_heap_bytes(const PyValue& value) {
  size_t bytes = value.obj ? kHandleBlock : 0;
  if (const auto s = value.as_str()) {
    if (!value.cast.str_borrowed()) bytes += heap_block(s->size() + sizeof(uint32_t));
  } else if (const IterableValue* container = value.as_iterable()) {
    // The box holds the elements, after the container's header.
    const std::span<const PyValue> elements = container->elements();
    bytes += heap_block(kBoxHeader + sizeof(IterableValue) + elements.size() * sizeof(PyValue));
    if (container->container && container->container != value.obj) bytes += kHandleBlock;
    for (const PyValue& element : elements) bytes += value_heap_bytes(element);
  } else if (const StoredIndexable* linked = value.as_indexable()) {
    bytes += heap_block(kBoxHeader + sizeof(StoredIndexable));
    if (linked->python_handle) bytes += kHandleBlock;  // the linked record is its own object's
  }
  return bytes;
}

}  // namespace

size_t Indexable::owned_bytes() const {
  const AttributeMap& map = attributes.unsynchronized();
  size_t bytes = heap_block(sizeof(Indexable));
  if (const size_t slots = map.heap_bytes()) bytes += heap_block(slots);
  for (const auto& [name, value] : map) {
    (void)name;
    bytes += value_heap_bytes(value);
  }
  // The list changes without the GIL: it is only looked at when free (the
  // caller holds the GIL and must not wait); entries past the inline one
  // are allocated.
  if (auto list = indexes.try_lock()) {
    if ((*list)->capacity() > 1) bytes += heap_block((*list)->capacity() * sizeof(IndexMeta));
  }
  return bytes;
}

std::string debug_stored_indexable(const StoredIndexable& v) {
  std::string s = "StoredIndexable { python_handle: ";
  s += debug_py_ref(v.python_handle ? v.python_handle->get() : nullptr);
  s += ", owned_handle: ";
  if (!v.record) return s + "None }";
  const Indexable& r = *v.record;
  s += "IndexAPI { id: " + std::to_string(r.id) + ", attributes: Mutex { data: ";
  if (auto guard = r.attributes.try_lock()) {
    s += (**guard).debug_text([](const PyValue& value) { return value.debug_text(); });
  } else {
    s += "<locked>";
  }
  s += ", poisoned: false, .. } } }";
  return s;
}

}  // namespace qm
