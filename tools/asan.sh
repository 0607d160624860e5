#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan and
# runs the test suite against them. Nothing in the source tree changes: the package's Python
# files, the sanitizer modules and a copy of the tests (with the test-only modules) are staged
# in a temporary directory, and the tests there import the staged package.
# Extra arguments go to pytest, e.g. `bash tools/asan.sh tests/test_array_io.py -k slice`
# (paths relative to the repository root).
# Leak checking is off: the interpreter itself keeps memory until exit. An allocation the
# allocator cannot make returns null, as it does without the sanitizer: HDF5 asks for sizes a
# damaged file states (up to 2**64-1 bytes) and fails cleanly when it gets none.
set -euo pipefail
PYTHON=${PYTHON:-python3}
BUILD=${BUILD:-build/asan}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# Configure every time, so an older cache of this directory cannot copy modules into the tree.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAX_SANITIZE=ON \
  -DAX_INPLACE=OFF -DAX_BUILD_CTESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

stage=$(mktemp -d "${TMPDIR:-/tmp}/ax-asan.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# The package: its Python files and the sanitizer builds of its modules.
find arborix -name '*.py' -not -path '*/__pycache__/*' -exec cp --parents {} "$stage" \;
find "$BUILD/arborix" -name '*.so' -exec cp {} "$stage/arborix/" \;
# The tests: their Python and C files and the sanitizer builds of the test-only modules beside them.
mkdir -p "$stage/tests"
find tests -maxdepth 1 -type f \( -name '*.py' -o -name '*.c' \) -exec cp {} "$stage/tests/" \;
if [ -d "$BUILD/tests/ext" ]; then
  find "$BUILD/tests/ext" -name '*.so' -exec cp {} "$stage/tests/" \;
fi
find "$BUILD/src" -maxdepth 1 -name '_h5tb_probe.so' -exec cp {} "$stage/tests/" \;
# What the tests share from tools/: the rule that picks the package, the seeded cases' runner.
mkdir -p "$stage/tools"
cp tools/inplace.py tools/fuzz.py "$stage/tools/"
cp pyproject.toml "$stage/"

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
status=0
(cd "$stage" && LD_PRELOAD="$libasan:$libubsan" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONDONTWRITEBYTECODE=1 \
  "$PYTHON" -m pytest -q -p no:cacheprovider "$@") || status=$?
exit $status
