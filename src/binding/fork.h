#pragma once
// fork() safety: the engine gate is taken exclusively before os.fork(), so no
// thread is inside an engine call (holding an engine lock, an object mutex or
// the deferred-decref queue) at the moment of the fork; the parent lets it go
// afterwards and the child starts with every lock free.

namespace qm::py {

/// Registers the handlers with os.register_at_fork, once per process. Needs
/// the GIL; raises (throws PyErrAlready) if registration fails.
void install_fork_handlers();

}  // namespace qm::py
