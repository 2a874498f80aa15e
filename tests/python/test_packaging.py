"""Packaging: the sdist carries everything a build needs, and a wheel built from this tree
installs into a fresh virtualenv, imports, answers a query and brings its type stubs."""
from __future__ import annotations

import os
import pathlib
import socket
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_INPUTS = ["CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "CHANGELOG.md",
                "scripts/fetch_croaring.py", "stubs/Quillmere.pyi", "src/module.cpp"]


def pypi_reachable() -> bool:
    try:
        socket.create_connection(("pypi.org", 443), timeout=3).close()
        return True
    except OSError:
        return False


def croaring_fetched() -> bool:
    return any((ROOT / ".deps").glob("croaring-*/roaring.c"))


def test_sdist_carries_the_build_inputs(tmp_path):
    pytest.importorskip("scikit_build_core")
    out = subprocess.run(
        [sys.executable, "-c", "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))",
         str(tmp_path)], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    with tarfile.open(tmp_path / out.stdout.split()[-1]) as tar:
        top, *_ = tar.getnames()[0].split("/")
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    sources = [p.relative_to(ROOT).as_posix() for p in (ROOT / "src").rglob("*") if p.is_file()]
    missing = [n for n in BUILD_INPUTS + sources if n not in names]
    assert not missing
    assert not [n for n in names if n.split("/")[0] in {"build", ".venv", ".deps", ".stamps", "dist"}]
    assert top.startswith("quillmere-") or top.startswith("Quillmere-")


def test_wheel_installs_into_a_fresh_virtualenv(tmp_path):
    pytest.importorskip("scikit_build_core")
    if not croaring_fetched() and not pypi_reachable():
        pytest.skip("building needs the CRoaring sources from PyPI and the network is unavailable")
    # Reuses the incremental tree of `make build` (pyproject's build-dir) unless told otherwise.
    cmd = [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation",
           "-w", str(tmp_path / "dist"), str(ROOT)]
    if os.environ.get("QUILLMERE_WHEEL_BUILD_DIR"):
        cmd += ["-C", f"build-dir={os.environ['QUILLMERE_WHEEL_BUILD_DIR']}"]
    built = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    assert built.returncode == 0, built.stdout + built.stderr
    wheel, = (tmp_path / "dist").glob("*.whl")
    with zipfile.ZipFile(wheel) as zf:
        top_level = {n for n in zf.namelist() if "/" not in n}
    ext = sysconfig.get_config_var("EXT_SUFFIX")
    assert top_level == {"Quillmere.pyi", f"Quillmere{ext}"}

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    py = venv / "bin" / "python"
    # The fresh environment sees nothing of ours: no PYTHONPATH (a sanitizer
    # run points it at its own build).
    clean_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    installed = subprocess.run([sys.executable, "-m", "pip", "--python", str(py), "install", "-q",
                                "--no-deps", "--no-index", str(wheel)], capture_output=True, text=True, timeout=300,
                               env=clean_env)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    check = textwrap.dedent("""
        import pathlib, sys
        import Quillmere
        from Quillmere import Index, Indexable, PyQueryExpr as Q
        here = pathlib.Path(Quillmere.__file__).parent
        assert here == pathlib.Path(sys.prefix, here.relative_to(sys.prefix)), here
        assert (here / "Quillmere.pyi").is_file()
        index = Index()
        a, b = Indexable(name="a", age=31), Indexable(name="b", age=25)
        index.add_object_many([a, b])
        assert index.reduced_query(Q.gt("age", 30)).collect() == [a]
        print("ok")
    """)
    ran = subprocess.run([str(py), "-I", "-c", check], capture_output=True, text=True, cwd=tmp_path, timeout=60,
                         env=clean_env)
    assert ran.returncode == 0 and ran.stdout.strip() == "ok", ran.stderr
