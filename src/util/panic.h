#pragma once
// Invariant violations. A Panic unwinds to the Python boundary, where it is
// raised as the module's panic exception (a direct subclass of BaseException).

#include <stdexcept>
#include <string>

namespace qm {

/// An invariant violation or a poisoned lock; never caught inside the engine.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Text of a panic raised by acquiring a lock poisoned by an earlier panic.
inline constexpr const char* kPoisonedLockMessage =
    "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

[[noreturn]] void panic(const std::string& message);

}  // namespace qm
