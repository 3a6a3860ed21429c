#!/usr/bin/env bash
# Builds the Debian package from the build folder with CPack (as `make package` does) and
# checks it without installing it: its fields and dependencies, its files at their places,
# the program and the Python module run from the unpacked tree, and lintian finds no error.
# Arguments: build folder, project version, Python interpreter (empty without the module),
# the folder of the test photographs.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
python=${3:-}
data=$(cd "$4" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack"; }
deb=$work/out/plumo_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/out")"

# The fields, and dependencies computed from the binaries.
dpkg-deb --info "$deb" >"$work/info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = plumo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Homepage)" ] || fail "no Maintainer or Homepage"
depends=$(field Depends)
for package in libc6 libstdc++6 libopencv-core libopencv-imgcodecs libopencv-imgproc libtbb libexiv2; do
  grep -q "\(^\|, \)$package[0-9a-z.-]* (>=" <<<"$depends" || fail "Depends lacks $package: $depends"
done
grep -q "^ Description: " "$work/info" || fail "no description"

# The files at their places, owned by root, nothing outside /usr.
root=$work/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/plumo usr/share/man/man1/plumo.1.gz usr/include/plumo/plumo.hpp usr/lib/libplumo_core.a \
            usr/lib/cmake/plumo/plumoConfig.cmake usr/lib/cmake/plumo/plumoTargets.cmake \
            usr/lib/pkgconfig/plumo.pc usr/share/doc/plumo/copyright usr/share/doc/plumo/changelog.gz; do
  [ -f "$root/$file" ] || fail "$file not in the package"
done
[ "$(ls "$root")" = usr ] || fail "the package installs outside /usr: $(ls "$root")"
! dpkg-deb --contents "$deb" | awk '{print $2}' | grep -v '^root/root$' || fail "files not owned by root"
grep -qx 'prefix=/usr' "$root/usr/lib/pkgconfig/plumo.pc" || fail "plumo.pc: $(head -1 "$root/usr/lib/pkgconfig/plumo.pc")"
! grep -rq "$build" "$root/usr/lib/cmake" "$root/usr/lib/pkgconfig" || fail "the package names the build tree"

# The unpacked program, with nothing of the build on its library path.
cp "$data/lock_noisy_96x80_sigma20_seed21.png" "$work/in.png"
(cd "$work" && env -u LD_LIBRARY_PATH "$root/usr/bin/plumo" -s -i in.png -o packaged.png >/dev/null) \
  || fail "the packaged plumo did not run"
(cd "$work" && "$build/plumo" -s -i in.png -o built.png >/dev/null) || fail "the built plumo did not run"
cmp -s "$work/packaged.png" "$work/built.png" || fail "the packaged plumo wrote other bytes than the built one"

if [ -n "$python" ]; then
  site=$root/usr/lib/python3/dist-packages
  [ -f "$site/plumo.pyi" ] || fail "plumo.pyi not in the package"
  grep -q '^ Recommends: .*python3-numpy' "$work/info" || fail "the package does not recommend python3-numpy"
  # The sanitizer's runtime preloaded where the build is sanitized.
  (cd "$work" && env -u LD_LIBRARY_PATH PYTHONPATH="$site" LD_PRELOAD="${PLUMO_PYTHON_PRELOAD:-}" "$python" - <<'PY') \
    || fail "the packaged Python module"
import cv2, numpy as np, plumo
photo = cv2.imread("in.png")
plumo.enhance_file("in.png", "from_python.png", less_blurry=True)
assert open("from_python.png", "rb").read() == open("packaged.png", "rb").read()
assert plumo.denoise(photo).shape == photo.shape
PY
fi

# lintian: no error; its warnings are shown.
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (Debian package lintian): the package is not linted" >&2
  exit 1
fi
lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian.log" || true
! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
echo "$(basename "$deb"): $(grep -c '^W: ' "$work/lintian.log") lintian warnings, no error"
