#pragma once
// The one include for the CPython API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
