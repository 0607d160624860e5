# make demo : build the modules and run the example that writes and reads real data
# make test : install what is missing, build, and run every test
# make fuzz SEEDS=0:5000 : the seeded differential cases at length (python3 tools/fuzz.py --help)
# make sweep : every write of every operation made to fail (tests/test_failed_write_sweep.py)
PYTHON ?= python3
BUILD ?= build/dev
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build demo test pytest ctest asan install-check bench fuzz sweep clean

deps:
	bash tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAX_INPLACE=ON \
	  -DAX_BUILD_CTESTS=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: deps build
	for e in demo arrays vlarrays tables; do $(PYTHON) examples/$$e.py || exit 1; done

pytest: build
	$(PYTHON) -m pytest -q

ctest: build
	ctest --test-dir $(BUILD) --output-on-failure

test: deps build ctest pytest install-check

# The package must also build and import as a normal install.
install-check:
	bash tools/install-check.sh

# AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite.
asan:
	bash tools/asan.sh

# OpenBLAS's idle worker threads spin on the cores the timed work needs; no benchmark uses BLAS.
bench: build
	for b in bench/bench_*.py; do OPENBLAS_NUM_THREADS=1 $(PYTHON) $$b || exit 1; done

# Seeds as "a:b", "a" or "a,b,c" (unset: the runner's own range); FUZZFLAGS for the runner
# (-j workers, --batch, --timeout).
SEEDS ?=
FUZZFLAGS ?=
fuzz: build
	$(PYTHON) tools/fuzz.py $(SEEDS) $(FUZZFLAGS)

sweep: build
	AX_SWEEP=full $(PYTHON) -m pytest -q tests/test_failed_write_sweep.py

clean:
	rm -rf build arborix/*.so
