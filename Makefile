# Everything a fresh Debian machine needs, run as root: `make test`, `make demo`.
PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
STAMPS := .stamps
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
APT_PACKAGES := g++ make cmake ninja-build python3-dev python3-venv \
                libabsl-dev libgtest-dev libgmock-dev libbenchmark-dev
NATIVE_BUILD := build/native

.PHONY: test demo setup build native-build native-test pytest bench clean

test: native-test pytest

setup: $(STAMPS)/venv

$(STAMPS)/apt: Makefile
	@mkdir -p $(STAMPS)
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing system packages:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@touch $@

$(STAMPS)/croaring: $(STAMPS)/apt scripts/fetch_croaring.py
	$(PYTHON) scripts/fetch_croaring.py
	@touch $@

$(STAMPS)/venv: $(STAMPS)/croaring pyproject.toml
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q scikit-build-core ninja pytest hypothesis numpy mypy
	@touch $@

# The extension, installed into the virtualenv; build/py-* keeps the tree incremental.
build: $(STAMPS)/venv
	$(VPY) -m pip install -q --no-build-isolation --no-deps .

native-build: $(STAMPS)/venv
	cmake -S . -B $(NATIVE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_MODULE=OFF \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	cmake --build $(NATIVE_BUILD) -j $(JOBS)

native-test: native-build
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure

pytest: build
	$(VPY) -m pytest -q

demo: build
	$(VPY) examples/demo.py

# Comparative benchmark (bench/compare): installs the peers into the virtualenv,
# runs every scenario over BENCH_N objects and writes bench/results/latest.json
# and latest.png.  A reduced run is part of pytest (tests/python/test_bench_harness.py).
BENCH_N ?= 1000000
BENCH_PEERS := littletable pandas matplotlib "BTrees>=4.10,<5" "cykhash>=2,<3" \
               "readerwriterlock>=1.0.9,<2" "sortednp>=0.4,<0.5"

$(STAMPS)/bench-peers: $(STAMPS)/venv bench/compare/constraints.txt
	PIP_CONSTRAINT=$(abspath bench/compare/constraints.txt) $(VPY) -m pip install -q $(BENCH_PEERS)
	@# ducks pins numpy<2 yet runs on numpy 2: install it without its pins
	$(VPY) -m pip install -q --no-deps "ducks==0.5.1"
	@touch $@

bench: build $(STAMPS)/bench-peers
	$(VPY) -m bench.compare --n $(BENCH_N)

clean:
	rm -rf build $(STAMPS)
