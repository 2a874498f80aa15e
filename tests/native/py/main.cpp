// Runs the interpreter-facing native tests inside an embedded interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  const int rc = RUN_ALL_TESTS();
  // No Py_FinalizeEx: engine globals live until the process ends.
  return rc;
}

