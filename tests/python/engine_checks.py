"""Consistency checks of engine structures that Python cannot see.

The extension module exports a C entry point (not part of its Python
interface) that compares the objects an index reaches through indexable
values with the owner/child pairs its attributes hold: each reached object is
counted once per pair that names it, and exactly the counted objects are
held.
"""

import ctypes

import Quillmere

_lib = ctypes.PyDLL(Quillmere.__file__)
_lib.quillmere_reach_problems.restype = ctypes.c_char_p
_lib.quillmere_reach_problems.argtypes = (ctypes.py_object,)


def reach_problems(index):
    """'' when the objects `index` reaches agree with its pairs, else the
    first disagreement found."""
    return _lib.quillmere_reach_problems(index).decode()
