#!/usr/bin/env bash
# Builds the package the normal way (pip install .) into a scratch environment and imports
# every module from outside the source tree.
set -euo pipefail
PYTHON=${PYTHON:-python3}
top=$(cd "$(dirname "$0")/.." && pwd)
venv=$(mktemp -d)
trap 'rm -rf "$venv"' EXIT
$PYTHON -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir="$top/build/wheel" "$top"
cd "$venv"
"$venv/bin/python" - <<'PY'
import importlib, pkgutil, arborix
mods = sorted(m.name for m in pkgutil.iter_modules(arborix.__path__) if not m.name[0].isupper())
for name in mods:
    importlib.import_module("arborix." + name)
assert arborix.__file__.startswith(__import__("sys").prefix), arborix.__file__
print("installed package imports:", ", ".join(mods))
PY
