#pragma once
// A guard for recursion whose depth follows the data (objects nested in
// objects), so that a deep chain fails with an error instead of overflowing
// the stack of whichever thread meets it.

namespace qm::stack {

/// Throws StackExhausted when less than a safety margin of the calling
/// thread's stack is left. Inside an oom::Completion (undo and completion
/// work, which must not fail) it never throws: that work retraces, at most,
/// the depth the failed change reached.
void ensure_room();

}  // namespace qm::stack
