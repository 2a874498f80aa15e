#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef quillmere_module = {PyModuleDef_HEAD_INIT, "Quillmere",
                                       "In-memory attribute indexes over Python objects.", 0};

PyMODINIT_FUNC PyInit_Quillmere(void) { return PyModule_Create(&quillmere_module); }
