#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Safe to run again.
set -euo pipefail
PYTHON=${PYTHON:-python3}
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

debs=(libhdf5-dev libblosc-dev libbz2-dev liblzo2-dev pkg-config ninja-build cmake g++ googletest)
missing=()
for d in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$d" 2>/dev/null | grep -q "install ok installed" || missing+=("$d")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# blosc2 4.1.2 carries C-Blosc2 2.23.1 (headers and library), which the modules link against.
pyreqs=("numpy>=2.0" "blosc2==4.1.2" "pytest" "h5py" "netCDF4" "scikit-build-core>=0.10" "cmake>=3.24" "ninja")
# pip leaves satisfied requirements alone, so this is quick on a second run.
$PYTHON -m pip install -q --disable-pip-version-check "${pyreqs[@]}"
