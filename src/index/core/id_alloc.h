#pragma once
// Process-wide object ids: handed out from 1 upwards, given back ids reused
// last-in first-out. Id 0 is never handed out.

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/engine_errors.h"

namespace qm {

/// An id that nobody holds now. Throws IdsExhausted when none is left.
uint32_t allocate_id();
/// `count` such ids, written to `out`, all or none (IdsExhausted).
void allocate_ids(size_t count, uint32_t* out);
/// Gives `id` back; the caller holds it and must not use it afterwards.
/// Does not fail for want of memory.
void free_id(uint32_t id);
/// free_id for each of `ids`, under one hold of the free list.
void free_ids(std::span<const uint32_t> ids);

}  // namespace qm
