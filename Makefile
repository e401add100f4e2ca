# Every target sets up what it needs from scratch: a fresh clone needs only Python 3.9+,
# a C++20 compiler and network access to PyPI.
PYTHON ?= python3
VENV   ?= .venv
SANVENV ?= .venv-sanitize
BENCHVENV ?= .venv-bench
PY      = $(VENV)/bin/python
PIP     = $(PY) -m pip --disable-pip-version-check -q

.PHONY: demo test dev typecheck test-cpp test-native test-sanitize test-numpy1 bench clean

# Wall-clock seconds the fuzz tests (tests/fuzz) share, whatever their number: they stop
# generating cases when their share is spent. The sanitizer build is slower per case and
# is where a memory fault shows, so it gets the larger share.
FUZZ_SECONDS ?= 60
SANITIZE_FUZZ_SECONDS ?= 240
NUMPY1_FUZZ_SECONDS ?= 30

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --upgrade pip
	$(PIP) install "scikit-build-core>=0.10" "numpy>=2.0" "cmeel-eigen>=3.4" cmake ninja pytest hypothesis \
	  matplotlib bokeh pandas pyarrow mypy pandas-stubs cloudpickle tqdm "dask[distributed]" cvxpy clarabel
	touch $@

# Editable install with an incremental build directory: a one-line change rebuilds one
# file on the next import-time rebuild or `make dev`.
dev: $(VENV)/.ready
	$(PIP) install --no-build-isolation -Ceditable.rebuild=true -Ceditable.verbose=false -Cbuild-dir=build/dev -e .

demo: dev
	$(PY) examples/demo.py

test: dev test-cpp typecheck
	QUILLON_FUZZ_SECONDS=$(FUZZ_SECONDS) $(PY) -m pytest -q

# The package type-checked against the native module's stubs (python/_quillon.pyi); the
# settings are pyproject.toml's [tool.mypy].
typecheck: $(VENV)/.ready
	$(VENV)/bin/mypy

# The C++ unit tests of the core (tests/cpp), built by CMake from the venv's cmake and ninja
# and run by ctest. QUILLON_WERROR=ON (set by CI) turns warnings into errors.
QUILLON_WERROR ?= OFF
CPP_CONFIGURE = $(VENV)/bin/cmake -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
  -DPython_EXECUTABLE=$(abspath $(PY)) -DQUILLON_BUILD_TESTS=ON
test-cpp: $(VENV)/.ready
	$(CPP_CONFIGURE) -B build/cpp -DQUILLON_WERROR=$(QUILLON_WERROR) >/dev/null
	$(VENV)/bin/cmake --build build/cpp
	$(VENV)/bin/ctest --test-dir build/cpp --output-on-failure

# The same C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors.
test-native: $(VENV)/.ready
	$(CPP_CONFIGURE) -B build/native-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLON_SANITIZE=ON -DQUILLON_WERROR=ON >/dev/null
	$(VENV)/bin/cmake --build build/native-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(VENV)/bin/ctest --test-dir build/native-sanitize --output-on-failure

# Same tests against a build with AddressSanitizer and UndefinedBehaviorSanitizer. The
# interpreter itself is not instrumented, so the ASan runtime is preloaded and leak
# checking (which would report the interpreter's own allocations) is off. A refused
# allocation must come back as null (our code turns it into MemoryError), not abort.
# pytest captures at the Python level only (--capture=sys): a sanitizer report is written to
# file descriptor 2 just before the process aborts, and pytest's default descriptor capture
# would swallow it together with the dying process.
test-sanitize:
	$(PYTHON) -m venv $(SANVENV)
	$(SANVENV)/bin/python -m pip --disable-pip-version-check -q install "scikit-build-core>=0.10" "numpy>=2.0" "cmeel-eigen>=3.4" cmake ninja pytest hypothesis
	QUILLON_SANITIZE=ON $(SANVENV)/bin/python -m pip --disable-pip-version-check -q install \
	  --no-build-isolation -Cbuild-dir=build/sanitize -Ccmake.build-type=RelWithDebInfo .
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	QUILLON_FUZZ_SECONDS=$(SANITIZE_FUZZ_SECONDS) $(SANVENV)/bin/python -m pytest -q -p no:cacheprovider --capture=sys

# The module is built against NumPy 2 headers; check the built wheel under NumPy 1.x too.
NP1VENV ?= .venv-numpy1
test-numpy1: $(VENV)/.ready
	rm -rf build/wheel-dist && $(PY) -m pip --disable-pip-version-check -q wheel \
	  --no-build-isolation --no-deps -Cbuild-dir=build/wheel -w build/wheel-dist .
	$(PYTHON) -m venv $(NP1VENV)
	$(NP1VENV)/bin/python -m pip --disable-pip-version-check -q install "numpy<2" pytest hypothesis
	$(NP1VENV)/bin/python -m pip --disable-pip-version-check -q install --no-deps --force-reinstall build/wheel-dist/*.whl
	cd tests && QUILLON_FUZZ_SECONDS=$(NUMPY1_FUZZ_SECONDS) ../$(NP1VENV)/bin/python -m pytest -q -p no:cacheprovider --rootdir=.. -c ../pyproject.toml .

bench:
	$(PYTHON) -m venv $(BENCHVENV)
	$(BENCHVENV)/bin/python -m pip --disable-pip-version-check -q install -r bench/requirements.txt
	$(BENCHVENV)/bin/python -m pip --disable-pip-version-check -q install --no-build-isolation -Cbuild-dir=build/bench .
	cd bench && for f in bench_*.py; do ../$(BENCHVENV)/bin/python $$f || exit 1; done

clean:
	rm -rf build $(VENV) $(SANVENV) $(BENCHVENV) $(NP1VENV)
