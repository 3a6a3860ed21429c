#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix and runs the Python tests on the module found there:
# the package (its __init__.py, the compiled part, the stub, py.typed) sits in the prefix's
# Python folder and imports from it alone.
# Arguments: build folder, Python interpreter, the Python folder relative to the prefix,
# the folder of the Python tests. The other settings of the tests come from the environment.
set -euo pipefail
build=$(cd "$1" && pwd)
python=$2
site_relative=$3
tests=$(cd "$4" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-python-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

site=$prefix/$site_relative
[ "$site_relative" = lib/python3/dist-packages ] || echo "note: the module's folder is $site_relative"
for file in __init__.py _plumo.pyi py.typed; do
  [ -f "$site/plumo/$file" ] || fail "plumo/$file not installed in $site"
done
modules=("$site"/plumo/_plumo.*.so)
[ ${#modules[@]} -eq 1 ] && [ -f "${modules[0]}" ] || fail "no single compiled plumo._plumo in $site"
if readelf -d "${modules[0]}" | grep -E 'RPATH|RUNPATH' | grep -q "$build"; then
  fail "the module keeps a run path into the build tree"
fi

# The interpreter, with the sanitizer's runtime preloaded where the build is sanitized.
preload=${PLUMO_PYTHON_PRELOAD:-}

# From the installed tree alone: another folder, a bare environment.
mkdir "$work/elsewhere"
found=$(cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin PYTHONPATH="$site" LD_PRELOAD="$preload" \
          ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
          "$python" -c "import plumo; print(plumo.__file__, plumo.__version__)") || fail "import plumo"
[ "$found" = "$site/plumo/__init__.py $PLUMO_EXPECTED_VERSION" ] || fail "imported: $found"

cd "$work/elsewhere"
PYTHONPATH="$site" PLUMO_MODULE_DIR="$site/plumo" PLUMO_BINARY="$prefix/bin/plumo" LD_PRELOAD="$preload" \
  "$python" -m pytest -q -p no:cacheprovider "$tests"
