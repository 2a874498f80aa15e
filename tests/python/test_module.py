import subprocess
import sys
import textwrap

import pytest

import Quillmere


def test_module_entry():
    assert Quillmere.__doc__
    assert Quillmere.__all__[0] == "sum_as_string"
    for name in Quillmere.__all__:
        assert hasattr(Quillmere, name)


def test_reimport_gives_the_same_module():
    before = sys.modules.pop("Quillmere")
    try:
        import Quillmere as again

        assert again is before
    finally:
        sys.modules["Quillmere"] = before


def test_sub_interpreters_are_refused():
    code = textwrap.dedent(
        """
        import Quillmere, _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import Quillmere")
        except interpreters.RunFailedError as e:
            print("refused", e)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "refused" in out.stdout and "sub-interpreters" in out.stdout, out.stdout + out.stderr


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, "5"),
        ((), {"a": 2, "b": 3}, "5"),
        ((2,), {"b": 3}, "5"),
        ((0, 0), {}, "0"),
        ((2**64 - 1, 1), {}, "0"),
        ((2**64 - 1, 0), {}, "18446744073709551615"),
        ((True, True), {}, "2"),
        ((Idx(7), 1), {}, "8"),
    ],
)
def test_sum_as_string(args, kwargs, expected):
    assert Quillmere.sum_as_string(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((-1, 1), {}, OverflowError, None),
        ((1, 2**64), {}, OverflowError, None),
        ((1.0, 1), {}, TypeError, "argument 'a': 'float' object cannot be interpreted as an integer"),
        ((1, 1.0), {}, TypeError, "argument 'b': 'float' object cannot be interpreted as an integer"),
        ((None, "x"), {}, TypeError, "argument 'a': "),
        ((1, 2, 3), {}, TypeError, "sum_as_string() takes 2 positional arguments but 3 were given"),
        ((1,), {}, TypeError, "sum_as_string() missing 1 required positional argument: 'b'"),
        ((), {}, TypeError, "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
        ((1, 2), {"c": 3}, TypeError, "sum_as_string() got an unexpected keyword argument 'c'"),
        ((1,), {"a": 2}, TypeError, "sum_as_string() got multiple values for argument 'a'"),
    ],
)
def test_sum_as_string_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Quillmere.sum_as_string(*args, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)


def test_sum_as_string_signature():
    fn = Quillmere.sum_as_string
    assert fn.__text_signature__ == "(a, b)"
    assert fn.__doc__ == "Formats the sum of two numbers as string."
    assert fn.__module__ == "Quillmere"


def test_version_is_the_package_version():
    from importlib import metadata

    assert Quillmere.__version__ == metadata.version("Quillmere")
    assert "__version__" not in Quillmere.__all__
