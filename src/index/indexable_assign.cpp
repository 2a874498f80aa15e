// Attribute assignment on Indexable: every live index in the object's
// membership list drops the old value and takes the new one, then the object's
// own map takes the new value.
//
// Lock order (index/core/index.h): the engine gate, (the nesting lock,) the
// membership list, the attribute map, then whatever the indexes take. The list is released once its entries are copied (a bulk
// add registers objects while holding its member set, which the re-indexing
// reads); the map stays held until it has the new value, so assignments to
// one object are fully serialised, and a bulk add or a link that registers
// the object meanwhile reads its attributes only once they are final.
// Engine work runs without the GIL; the map itself is changed with the GIL
// held (see indexable.h).

#include <bit>
#include <cstdint>
#include <optional>

#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/text.h"
#include "index/classify.h"
#include "index/core/index.h"
#include "index/core/structures/string_interner/string_interner.h"
#include "index/indexable.h"
#include "index/reindex.h"
#include "util/engine_gate.h"

namespace qm {

namespace {

// Whether `a` and `b` are indexed alike: scalars of the same kind with the
// same native value (a float bit for bit). Containers are re-indexed even
// when the same object comes back: its elements may have changed.
bool indexes_alike(const PyValue& a, const PyValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case CastKind::Int:
      return *a.as_int() == *b.as_int();
    case CastKind::Float:
      return std::bit_cast<uint64_t>(*a.as_float()) == std::bit_cast<uint64_t>(*b.as_float());
    case CastKind::Str:
      return a.as_str()->view() == b.as_str()->view();
    case CastKind::Bool:
      return *a.as_bool() == *b.as_bool();
    default:
      return false;
  }
}

}  // namespace

int assign_attribute(PyObject* self, PyObject* name, PyObject* value) {
  return py::boundary<int>(-1, [&]() -> int {
    if (value == nullptr) py::raise(PyExc_AttributeError, "can't delete attribute");
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
      throw py::PyErrAlready{};
    }
    // A name object the cache knows is neither encoded nor looked up again.
    std::optional<uint32_t> attribute_number = cached_attribute_name(name);
    std::string_view name_text;
    if (!attribute_number) name_text = py::utf8(name);
    PyValue new_value = classify_value(value);
    const Indexable& record = record_of(self);
    if (!attribute_number) {
      attribute_number = INTERNER->intern(name_text);
      remember_attribute_name(name, *attribute_number);
    }
    const uint32_t attribute = *attribute_number;
    // Whether the old value may nest is read before the GIL goes: the map only
    // changes under the GIL (record.h), so this thread may read it unlocked.
    bool nests = may_nest(new_value);
    if (!nests) {
      const PyValue* old = record.attributes.unsynchronized().get(attribute);
      nests = old != nullptr && may_nest(*old);
    }

    std::optional<PyValue> replaced;  // released last, once nothing is locked
    {
      py::DeferScope defer;
      // The gate is released last: the value is stored with the GIL held
      // again, and it must be in the map before a merge, a narrowing or a
      // fork can see the object.
      std::optional<SharedEngineGuard> gate;
      NestingLock nesting;
      std::optional<MembershipLock::Guard> list;
      std::optional<AttributeLock::Guard> map;
      AttributeMap::Room room;
      {
        py::AllowThreads nogil;
        gate.emplace();
        if (nests) nesting = lock_nesting();
        for (;;) {
          list.emplace(record.indexes.lock());
          map.emplace(record.attributes.lock(kCannotReadIndexable));
          // Another thread may have stored a value that nests since the
          // look above: unindexing it locks its children, which needs the
          // nesting lock, taken before any object.
          const PyValue* old = (*map)->get(attribute);
          if (nesting.owns_lock() || old == nullptr || !may_nest(*old)) break;
          map.reset();
          list.reset();
          nesting = lock_nesting();
        }
        // Marked with what this thread holds: an object that reaches itself
        // through the value enters (or leaves) a reach with the value
        // assigned, read from here.
        const bool nesting_held = nesting.owns_lock();
        BusyObject busy(record.id, &**map, nesting_held ? &**list : nullptr);
        busy.assign(attribute, &new_value);
        // The map's room for the value is made before any index changes, so
        // that storing it below cannot fail; the indexes change all or none.
        room = (*map)->prepare(attribute);
        const PyValue* old = (*map)->get(attribute);
        if (old != nullptr && indexes_alike(*old, new_value)) {
          // The indexes hold the object under this very value already.
          list.reset();
        } else {
          // The list is sorted by index (owner order): an index registered twice
          // (an object added twice) is re-indexed once. It stays held while
          // values nest: a reach the object joins registers in it (a thread
          // that holds the list waits for the map, which this one holds).
          const MembershipList entries = **list;
          if (!nesting_held) list.reset();
          reindex_attribute(entries, record.id, attribute, old, new_value, &busy);
          list.reset();
        }
      }
      // The GIL is held again: store the value while the map is still locked.
      replaced = (*map)->insert(attribute, std::move(new_value), std::move(room));
      map.reset();
      list.reset();
      if (nesting.owns_lock()) nesting.unlock();
      gate.reset();
    }
    replaced.reset();
    return 0;
  });
}

}  // namespace qm
