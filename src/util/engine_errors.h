#pragma once
// Failures the engine reports to its caller rather than treating as invariant
// violations: the operation that meets one undoes its partial work, and the
// Python boundary raises the matching built-in exception.

#include "util/sync.h"

namespace qm {

/// Every 32-bit object id is held (OverflowError).
struct IdsExhausted : RecoverableError {};

/// The calling thread's stack is nearly used up by nesting that follows the
/// data, such as a long chain of linked objects (RecursionError).
struct StackExhausted : RecoverableError {};

}  // namespace qm
