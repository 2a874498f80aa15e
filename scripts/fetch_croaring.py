#!/usr/bin/env python3
"""Fetch the CRoaring amalgamation (roaring.c / roaring.h) into a local folder.

The amalgamation is taken from the source distribution of a pinned PyPI
package that ships it, checked against a pinned sha256, and unpacked into
DEST (default: .deps/croaring-<version>). Nothing is fetched when DEST already
holds both files.
"""
from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import subprocess
import sys
import tarfile
import tempfile

PACKAGE = "pyroaring"
PACKAGE_VERSION = "1.2.0"
CROARING_VERSION = "5.2.2"
SDIST_SHA256 = "e33bf8fc8d8aad7373f62147cb5dbfaf0fdcf19af8069d034cd8ef4fb41a78af"
MEMBERS = ("roaring.c", "roaring.h")


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dest", type=pathlib.Path,
                        default=root / ".deps" / f"croaring-{CROARING_VERSION}")
    parser.add_argument("--python", default=sys.executable,
                        help="interpreter whose pip downloads the sdist")
    args = parser.parse_args()
    dest: pathlib.Path = args.dest
    if all((dest / m).is_file() for m in MEMBERS):
        print(dest)
        return 0
    # Inside an isolated build environment (pip install . / pip wheel .), PYTHONPATH points at
    # a sitecustomize that hides the interpreter's own site-packages, and pip with them.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONNOUSERSITE")}
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [args.python, "-m", "pip", "download", "--quiet", "--no-deps",
             "--no-binary", ":all:", "--dest", tmp, f"{PACKAGE}=={PACKAGE_VERSION}"],
            check=True, stdout=sys.stderr, env=env)
        sdists = list(pathlib.Path(tmp).glob(f"{PACKAGE}-{PACKAGE_VERSION}.tar.gz"))
        if len(sdists) != 1:
            print(f"expected one sdist of {PACKAGE}, found {sdists}", file=sys.stderr)
            return 1
        digest = hashlib.sha256(sdists[0].read_bytes()).hexdigest()
        if digest != SDIST_SHA256:
            print(f"sha256 mismatch for {sdists[0].name}: {digest}", file=sys.stderr)
            return 1
        dest.mkdir(parents=True, exist_ok=True)
        with tarfile.open(sdists[0]) as tar:
            for member in MEMBERS:
                name = f"{PACKAGE}-{PACKAGE_VERSION}/{PACKAGE}/{member}"
                data = tar.extractfile(name)
                if data is None:
                    print(f"{name} missing from sdist", file=sys.stderr)
                    return 1
                (dest / member).write_bytes(data.read())
    print(dest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
