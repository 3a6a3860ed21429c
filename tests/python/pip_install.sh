#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The package as a Python user installs it: `pip install --no-build-isolation` of the sources
# into a fresh virtual environment with Debian's packages visible, offline; then
# `import plumo` from another folder, mypy finding the types without MYPYPATH, and
# `pip wheel` giving a wheel.
# Arguments: source folder, Python interpreter.
set -euo pipefail
source=$(cd "$1" && pwd)
python=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-pip-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The sources copied without any build folder: pip builds inside the tree it is given.
mkdir "$work/plumo"
(cd "$source" && git ls-files -z --cached --others --exclude-standard 2>/dev/null || find . -path ./build\* -prune -o -type f -print0) \
  | (cd "$source" && xargs -0 cp --parents -t "$work/plumo")
"$python" -m venv --system-site-packages "$work/venv"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
"$work/venv/bin/pip" install --no-build-isolation "$work/plumo" >"$work/pip.log" 2>&1 \
  || { tail -40 "$work/pip.log"; fail "pip install"; }

mkdir "$work/elsewhere"
cd "$work/elsewhere"
found=$(env -u PYTHONPATH "$work/venv/bin/python" -c "import plumo, numpy; print(plumo.__file__); print(plumo.denoise(numpy.zeros((20, 20, 3), numpy.uint8)).shape)") \
  || fail "import plumo"
[ "$found" = "$(printf '%s\n%s' "$work/venv/lib/python3.$("$python" -c 'import sys; print(sys.version_info[1])')/site-packages/plumo/__init__.py" "(20, 20, 3)")" ] \
  || fail "imported: $found"

if "$python" -c "import mypy" 2>/dev/null; then
  cat >typed.py <<'PY'
import numpy as np
import numpy.typing
import plumo
clean: numpy.typing.NDArray[np.uint8] = plumo.denoise(np.zeros((8, 8, 3), np.uint8), "rgb", threads=2)
plumo.enhance_file("a.jpg", "b.jpg", less_blurry=True)
PY
  cat >mistyped.py <<'PY'
import plumo
plumo.enhance_file("a.jpg", "b.jpg", less_blurry="yes")
PY
  env -u MYPYPATH "$work/venv/bin/python" -m mypy --strict typed.py >mypy.log 2>&1 || { cat mypy.log; fail "mypy on typed.py"; }
  if env -u MYPYPATH "$work/venv/bin/python" -m mypy mistyped.py >mypy.log 2>&1; then fail "mypy accepted mistyped.py"; fi
  grep -q 'Argument "less_blurry" to "enhance_file" has incompatible type "str"; expected "bool"' mypy.log \
    || { cat mypy.log; fail "mypy did not see the types"; }
else
  echo "mypy is not installed (Debian package mypy): the types are not checked" >&2
fi

"$work/venv/bin/pip" wheel --no-build-isolation --no-deps -w "$work/wheels" "$work/plumo" >"$work/wheel.log" 2>&1 \
  || { tail -40 "$work/wheel.log"; fail "pip wheel"; }
wheels=("$work"/wheels/plumo-*.whl)
[ -f "${wheels[0]}" ] || fail "no wheel"
contents=$("$python" -m zipfile -l "${wheels[0]}" | awk 'NR > 1 {print $1}' | grep '^plumo/' | sed 's/\.cpython-.*\.so$/.so/' | sort | tr '\n' ' ')
[ "$contents" = "plumo/__init__.py plumo/_plumo.pyi plumo/_plumo.so plumo/libplumo_heif_codec.so plumo/libplumo_opencv_codecs.so plumo/plumo-decode plumo/py.typed " ] \
  || fail "the wheel holds: $contents"
echo "pip installed plumo into a virtual environment and built $(basename "${wheels[0]}")"
