// C entry points of the allocation-failure hooks (util/oom.h) and of the bulk
// chunk size (index/core/bulk_columns.h), exported from the extension module
// for tests, which reach them through ctypes. They are not part of the Python
// module's interface. The allocation hooks act on the calling thread, the
// chunk size on the whole process.

#include <cstdint>

#include "index/core/bulk_columns.h"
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
