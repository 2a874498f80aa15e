/*
 * Turns a broken invariant into a Panic exception carrying the message.
 */
#include "util/panic.h"

namespace qm {

void panic(const std::string& message) { throw Panic(message); }

}  // namespace qm
