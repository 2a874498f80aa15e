#pragma once
// The classes the module exposes, in registration order.

#include <span>

#include "binding/python.h"

namespace qm {

struct ClassEntry {
  const char* name;
  /// The class's type object, created once per process (borrowed); null with
  /// an exception set on failure.
  PyObject* (*type)();
};

std::span<const ClassEntry> module_classes();

}  // namespace qm
