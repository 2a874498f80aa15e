// Greater-than and greater-or-equal scans, one variant per instruction set.
#include "index/core/structures/ordered_bitmap/range_scan_kernel.h"

namespace qm {

QM_DEFINE_RANGE_SCAN_VARIANTS(get_gt_into, scan_kernel::Op::Gt)
QM_DEFINE_RANGE_SCAN_VARIANTS(get_gte_into, scan_kernel::Op::Gte)

}  // namespace qm
