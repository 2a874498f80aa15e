// C entry points of the allocation-failure hooks (util/oom.h), of the bulk
// chunk size (index/core/bulk_columns.h) and of the reach check (index.h),
// exported from the extension module for tests, which reach them through
// ctypes. They are not part of the Python module's interface. The allocation
// hooks act on the calling thread, the chunk size on the whole process.

#include <cstdint>
#include <memory>
#include <string>

#include "binding/gil.h"
#include "binding/python.h"
#include "index/core/bulk_columns.h"
#include "index/core/index.h"
#include "index/interfaces/index.h"
#include "util/oom.h"

#define QM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
qm::oom::Source source_of(int source) { return source == 0 ? qm::oom::Source::New : qm::oom::Source::Bitmap; }
}  // namespace

/// source: 0 for C++ allocations, 1 for bitmap allocations.
QM_EXPORT void quillmere_oom_arm(int source, uint64_t nth, int persistent) {
  qm::oom::arm(source_of(source), nth, persistent != 0);
}
QM_EXPORT void quillmere_oom_disarm(void) { qm::oom::disarm(); }
QM_EXPORT uint64_t quillmere_oom_seen(int source) { return qm::oom::seen(source_of(source)); }
QM_EXPORT uint64_t quillmere_oom_injected(int source) { return qm::oom::injected(source_of(source)); }
QM_EXPORT uint64_t quillmere_oom_reserve_uses(void) { return qm::oom::reserve_uses(); }
QM_EXPORT int quillmere_oom_reserve_ready(void) { return qm::oom::reserve_ready() ? 1 : 0; }

/// Sets how many values a bulk load writes per chunk (index/core/bulk_columns.h);
/// returns the previous number.
QM_EXPORT uint64_t quillmere_set_bulk_chunk_values(uint64_t values) { return qm::set_bulk_chunk_values(values); }

/// Sets the share of a bulk load's columns, in percent of their cost, that
/// the loading thread writes itself (0: the default); returns the previous
/// setting.
QM_EXPORT uint64_t quillmere_set_bulk_direct_share(uint64_t percent) { return qm::set_bulk_direct_share(percent); }

/// What is inconsistent in the reach of the Python Index `index` (empty:
/// nothing; see reach::problems). Called with the GIL held (ctypes.PyDLL);
/// the check itself runs without it.
QM_EXPORT const char* quillmere_reach_problems(PyObject* index) {
  thread_local std::string text;
  const std::shared_ptr<qm::IndexAPI> inner = qm::engine_index_of(index);
  if (!inner) {
    text = "not an Index";
    return text.c_str();
  }
  text = qm::py::without_gil([&] { return qm::reach::problems(*inner); });
  return text.c_str();
}
