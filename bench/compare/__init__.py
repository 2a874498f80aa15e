"""Comparative benchmark of Quillmere against the tools users would pick instead.

Run:  make bench            (installs the peers, builds, runs with --n 1000000)
      .venv/bin/python -m bench.compare --n 20000 --quick
"""
