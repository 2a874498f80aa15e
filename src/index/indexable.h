#pragma once
// Indexable: the attribute-bearing objects that indexes hold.
//
// The native record keeps the attribute map and the membership list behind
// shared pointers, so engine-side copies (item tables, indexable values) see
// the same attributes and the same list. Exactly one record per id owns it:
// the one inside the Python object (or a default record).
//
// Invariant relied on by the cyclic GC: the attribute map is only ever
// mutated by a thread that holds the GIL (construction, and the final store of
// an assignment, which takes the map's mutex *and* holds the GIL). Engine code
// only reads the map under its mutex. Traversal, which runs with the GIL, may
// therefore read the map without the mutex and always sees the same
// references within one collection.

#include <cstdint>
#include <memory>

#include "binding/python.h"
#include "binding/ref.h"
#include "index/hybrid_hashmap.h"
#include "index/index_membership.h"
#include "index/value.h"
#include "util/sync.h"

namespace qm {

class IndexAPI;  // the engine index (index/core/index.h)

using IndexMeta = IndexMetaOf<IndexAPI>;
using MembershipList = MembershipListOf<IndexAPI>;
using AttributeMap = HybridHashmap<uint32_t, PyValue>;

/// Message of a panic raised by reading through a poisoned attribute lock.
inline constexpr const char* kCannotReadIndexable = "cannot read from indexable";

struct Indexable {
  std::shared_ptr<Mutex<MembershipList>> indexes;
  std::shared_ptr<Mutex<AttributeMap>> attributes;
  uint32_t id = 0;
  bool owns_id = false;

  Indexable() = default;
  Indexable(std::shared_ptr<Mutex<MembershipList>> list, std::shared_ptr<Mutex<AttributeMap>> map, uint32_t id,
            bool owns_id)
      : indexes(std::move(list)), attributes(std::move(map)), id(id), owns_id(owns_id) {
    if constexpr (lock_rank::kEnabled) {
      if (owns_id && indexes) indexes->set_rank(lock_rank::kMembershipList);
      if (owns_id && attributes) attributes->set_rank(lock_rank::kAttributeMap);
    }
  }
  Indexable(const Indexable&) = delete;  // copies never own: use unowned_copy()
  Indexable& operator=(const Indexable&) = delete;
  Indexable(Indexable&& o) noexcept;
  Indexable& operator=(Indexable&& o) noexcept;
  ~Indexable();

  /// An empty record with a freshly allocated id that it owns.
  static Indexable make_default();
  /// A copy sharing the map and the list, with the same id, not owning it.
  Indexable unowned_copy() const { return Indexable(indexes, attributes, id, false); }

  /// Registers `index` in the membership list (lock, append, trim, sort).
  /// Must not be called while holding the GIL.
  void register_index(IndexMeta index) const;
};

/// The Python object.
struct PyIndexable {
  PyObject_HEAD
  Indexable record;
  /// The weak references to the object (the type's weak-list slot).
  PyObject* weaklist;
};

/// The class (created once per process). Needs the GIL.
PyObject* indexable_type_object();

/// The record of an Indexable instance (or subclass instance).
inline const Indexable& record_of(PyObject* o) { return reinterpret_cast<PyIndexable*>(o)->record; }

/// `obj.name = value`: re-indexes the object in every index that holds it,
/// then stores the value; deletion (value null) is refused. The slot function.
int assign_attribute(PyObject* self, PyObject* name, PyObject* value);

/// A Python Indexable wrapping a default record (used for placeholders).
py::Ref new_default_py_indexable();

}  // namespace qm
