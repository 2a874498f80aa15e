#pragma once
// Process-wide object ids: handed out from 1 upwards, given back ids reused
// last-in first-out. Id 0 is never handed out.

#include <cstdint>

#include "util/engine_errors.h"

namespace qm {

/// An id that nobody holds now. Throws IdsExhausted when none is left.
uint32_t allocate_id();
/// Gives `id` back; the caller holds it and must not use it afterwards.
/// Does not fail for want of memory.
void free_id(uint32_t id);

}  // namespace qm
