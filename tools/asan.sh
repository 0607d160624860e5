#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer and runs the test
# suite against them (leak checking off: the interpreter itself keeps memory until exit).
set -euo pipefail
PYTHON=${PYTHON:-python3}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
make build BUILD=build/asan CMAKE_FLAGS="-DAX_SANITIZE=ON"
libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
status=0
LD_PRELOAD="$libasan:$libubsan" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  $PYTHON -m pytest -q -p no:cacheprovider "$@" || status=$?
# Leave the normal build in place for the next run.
make build >/dev/null
exit $status
