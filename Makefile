# Every target sets up what it needs from scratch: a fresh clone needs only Python 3.9+,
# a C++20 compiler and network access to PyPI. Every pip install takes its versions from
# constraints.txt, so a fresh clone builds and tests against the versions we tested.
PYTHON ?= python3
VENV   ?= .venv
SANVENV ?= .venv-sanitize
NP1VENV ?= .venv-numpy1
BENCHVENV ?= .venv-bench
CONSTRAINTS = constraints.txt
PY      = $(VENV)/bin/python
PIP     = $(PY) -m pip --disable-pip-version-check -q
PIPC    = $(PIP) install -c $(CONSTRAINTS)

.PHONY: demo test test-fast dev typecheck stubs test-cpp test-native test-sanitize sanitize-build \
  test-numpy1 bench clean
# Targets share venvs and build trees: one step at a time (the builds run in parallel inside).
.NOTPARALLEL:

# Wall-clock seconds the fuzz tests (tests/fuzz) share, whatever their number: they stop
# generating cases when their share is spent. The sanitizer build is slower per case and
# is where a memory fault shows, so it gets the larger share.
FUZZ_SECONDS ?= 60
SANITIZE_FUZZ_SECONDS ?= 240
NUMPY1_FUZZ_SECONDS ?= 30

# What building the module needs (the build runs in the venv, without build isolation).
BUILD_TOOLS = scikit-build-core numpy cmeel-eigen cmake ninja
# What the demo needs beyond that: its pandas summary, its static chart and its interactive report.
DEMO_PACKAGES = pandas matplotlib bokeh
# The rest of the development environment: the test runner and fuzzer, the type checker,
# and the optional dependencies the tests exercise (Parquet, the sweep engines, the
# optimizer's cross-check).
TEST_PACKAGES = pytest hypothesis mypy pandas-stubs pyarrow tqdm cloudpickle "dask[distributed]" cvxpy clarabel

$(VENV)/.base: pyproject.toml $(CONSTRAINTS)
	$(PYTHON) -m venv $(VENV)
	$(PIPC) --upgrade pip
	$(PIPC) $(BUILD_TOOLS) $(DEMO_PACKAGES)
	touch $@

$(VENV)/.test-tools: $(VENV)/.base
	$(PIPC) $(TEST_PACKAGES)
	touch $@

# Editable install with an incremental build directory (build/dev): a one-line change
# rebuilds one file on the next import or `make dev`. The same CMake tree builds the C++
# unit tests (make test-cpp), so the core is compiled once for both; the tests are not part
# of the default build, so an import-time rebuild does not wait for them.
QUILLON_WERROR ?= OFF
INSTALL_DEV = $(PIPC) --no-build-isolation -Ceditable.rebuild=true -Ceditable.verbose=false \
  -Cbuild-dir=build/dev -Ccmake.define.QUILLON_BUILD_TESTS=ON \
  -Ccmake.define.QUILLON_WERROR=$(QUILLON_WERROR) -e .
$(VENV)/.installed: $(VENV)/.base CMakeLists.txt tests/cpp/CMakeLists.txt
	$(INSTALL_DEV)
	touch $@

dev: $(VENV)/.test-tools
	$(INSTALL_DEV)
	touch $(VENV)/.installed

demo: $(VENV)/.installed
	$(PY) examples/demo.py

test: dev test-cpp typecheck
	QUILLON_FUZZ_SECONDS=$(FUZZ_SECONDS) $(PY) -m pytest -q

# The edit-test loop: the Python suite without the fuzz tests and the tests marked slow;
# the module rebuilds on import, so an edit in src/ is picked up too.
test-fast: $(VENV)/.test-tools $(VENV)/.installed
	QUILLON_FUZZ_SECONDS=0 $(PY) -m pytest -q -m "not slow and not fuzz"

# The package type-checked against the native module's stubs (python/_quillon.pyi); the
# settings are pyproject.toml's [tool.mypy].
typecheck: $(VENV)/.test-tools
	$(VENV)/bin/mypy

# The native module's stubs, rewritten from the module as built (its text signatures) and
# the type tables in tools/gen_stubs.py; tests/test_gen_stubs.py fails on a stale stub.
stubs: $(VENV)/.installed
	$(PY) tools/gen_stubs.py

# The C++ unit tests of the core (tests/cpp), built in the module's own build tree and run
# by ctest. QUILLON_WERROR=ON (set by CI) turns warnings into errors.
CPP_TESTS = quillon_cpp_tests
test-cpp: $(VENV)/.installed
	$(VENV)/bin/cmake --build build/dev --target $(CPP_TESTS)
	$(VENV)/bin/ctest --test-dir build/dev --output-on-failure

# One build with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, serves
# test-native (the C++ unit tests) and test-sanitize (the Python tests).
SANPY  = $(SANVENV)/bin/python
SANPIP = $(SANPY) -m pip --disable-pip-version-check -q install -c $(CONSTRAINTS)
$(SANVENV)/.base: pyproject.toml $(CONSTRAINTS)
	$(PYTHON) -m venv $(SANVENV)
	$(SANPIP) --upgrade pip
	$(SANPIP) $(BUILD_TOOLS) pytest hypothesis
	touch $@

sanitize-build: $(SANVENV)/.base
	QUILLON_SANITIZE=ON $(SANPIP) --no-build-isolation -Cbuild-dir=build/sanitize \
	  -Ccmake.build-type=RelWithDebInfo -Ccmake.define.QUILLON_BUILD_TESTS=ON \
	  -Ccmake.define.QUILLON_WERROR=ON .

test-native: sanitize-build
	$(SANVENV)/bin/cmake --build build/sanitize --target $(CPP_TESTS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(SANVENV)/bin/ctest --test-dir build/sanitize --output-on-failure

# The Python tests against the sanitized build. The interpreter itself is not instrumented,
# so the ASan runtime is preloaded and leak checking (which would report the interpreter's
# own allocations) is off. A refused allocation must come back as null (our code turns it
# into MemoryError), not abort. pytest captures at the Python level only (--capture=sys): a
# sanitizer report is written to file descriptor 2 just before the process aborts, and
# pytest's default descriptor capture would swallow it together with the dying process.
test-sanitize: sanitize-build
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	QUILLON_FUZZ_SECONDS=$(SANITIZE_FUZZ_SECONDS) $(SANPY) -m pytest -q -p no:cacheprovider --capture=sys

# The module is built against NumPy 2 headers; check the built wheel under NumPy 1.x too.
# The wheel is packed from the development build tree (nothing is compiled again); the
# NumPy 1.x venv takes every other version from the constraints.
NUMPY1 = numpy==1.26.4
test-numpy1: $(VENV)/.installed
	rm -rf build/wheel-dist && $(PIP) wheel --no-build-isolation --no-deps -Cbuild-dir=build/dev \
	  -Ccmake.define.QUILLON_BUILD_TESTS=ON -Ccmake.define.QUILLON_WERROR=$(QUILLON_WERROR) \
	  -w build/wheel-dist .
	grep -v '^numpy==' $(CONSTRAINTS) > build/constraints-numpy1.txt
	$(PYTHON) -m venv $(NP1VENV)
	$(NP1VENV)/bin/python -m pip --disable-pip-version-check -q install \
	  -c build/constraints-numpy1.txt "$(NUMPY1)" pytest hypothesis
	$(NP1VENV)/bin/python -m pip --disable-pip-version-check -q install --no-deps --force-reinstall build/wheel-dist/*.whl
	cd tests && QUILLON_FUZZ_SECONDS=$(NUMPY1_FUZZ_SECONDS) ../$(NP1VENV)/bin/python -m pytest -q -p no:cacheprovider --rootdir=.. -c ../pyproject.toml .

bench:
	$(PYTHON) -m venv $(BENCHVENV)
	$(BENCHVENV)/bin/python -m pip --disable-pip-version-check -q install -r bench/requirements.txt
	$(BENCHVENV)/bin/python -m pip --disable-pip-version-check -q install --no-build-isolation -Cbuild-dir=build/bench .
	cd bench && for f in bench_*.py; do ../$(BENCHVENV)/bin/python $$f || exit 1; done

clean:
	rm -rf build $(VENV) $(SANVENV) $(BENCHVENV) $(NP1VENV)
