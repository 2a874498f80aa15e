// Less-than and less-or-equal scans, one variant per instruction set.
#include "index/core/structures/ordered_bitmap/range_scan_kernel.h"

namespace qm {

QM_DEFINE_RANGE_SCAN_VARIANTS(get_lt_into, scan_kernel::Op::Lt)
QM_DEFINE_RANGE_SCAN_VARIANTS(get_lte_into, scan_kernel::Op::Lte)

}  // namespace qm
