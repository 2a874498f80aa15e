#pragma once
// The cycle collector's view of an engine index: the Python references an
// index holds on its own, and emptying an index to break a cycle through it.
//
// A Python reference sits in a PyHandle that several records may share: an
// item slot, an exact-map key, a container element and an object's
// attribute map can all hold the one reference of one handle. The collector
// must be told of each reference exactly once, by a Python object that keeps
// it alive. Objects report the handles of their attribute values
// (indexable.cpp); an index reports only the handles that nothing outside its
// own tables shares (a handle's use count equal to the shares the index
// itself holds), so a reference it reports lives exactly as long as the
// index does. Shared handles are reported by their other holders, or not at
// all, which only keeps objects alive longer. An index reports through its
// Python object, which must be the engine index's only owner (views hold
// that Python object instead, see interfaces/filtered_index.cpp).
//
// Both functions run with the GIL held, from the collector, and never wait:
// what they cannot lock at once they leave alone.

#include "binding/python.h"
#include "index/core/index.h"

namespace qm {

/// Reports to `visit` the Python references that `index` (with its nested
/// indexes) holds alone. Meaningful only while the engine is idle
/// (py::DeferScope::engine_idle()): the tables then cannot change until the
/// GIL is released, so every traversal within one collection reports the
/// same references. Tables whose lock is held are skipped.
int traverse_index_references(const IndexAPI& index, visitproc visit, void* arg);

/// Empties `index` in place (items, members, query maps with their nested
/// indexes), releasing what it held once nothing is locked. The index stays
/// usable, as an empty index whose former members still name it in their
/// membership lists (assignment skips indexes that do not hold the object).
/// Runs only if the engine gate and the three tables are free at once and
/// this thread is not inside an engine call; returns whether it did.
bool empty_index_if_unused(const IndexAPI& index) noexcept;

}  // namespace qm
