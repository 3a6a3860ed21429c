# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from the build folder with CPack (as `make package` does) and
# checks them without installing them: plumo (program), libplumo0 (library), libplumo-dev
# (development files) and python3-plumo (module); their fields and dependencies, their files
# at their places and in one package each, the man page's FILES naming them, the program and
# the module run from the unpacked trees, a CMake and a pkg-config consumer built against
# libplumo0 and libplumo-dev alone, and lintian finds no error.
# Arguments: build folder, project version, Python interpreter (empty without the module),
# the folder of the test photographs, the sanitizer flags of the build (may be empty).
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
python=${3:-}
data=$(cd "$4" && pwd)
PLUMO_CONSUMER_FLAGS=${5:-}
source=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
packages=(plumo libplumo0 libplumo-dev)
[ -n "$python" ] && packages+=(python3-plumo)
deb_of() { echo "$work/out/$1_${version}_$arch.deb"; }
for package in "${packages[@]}"; do
  [ -f "$(deb_of "$package")" ] || fail "no $(basename "$(deb_of "$package")"): $(ls "$work/out")"
done
[ "$(ls "$work/out"/*.deb | wc -l)" -eq ${#packages[@]} ] || fail "packages: $(ls "$work/out")"
field() { dpkg-deb --field "$(deb_of "$1")" "$2"; }
depends_on() {  # package, then the packages its Depends must name with a version
  local package=$1 depends
  depends=$(field "$package" Depends)
  shift
  for needed in "$@"; do
    grep -q "\(^\|, \)$needed[0-9a-z.-]* (" <<<"$depends" || fail "$package: Depends lacks $needed: $depends"
  done
}

# The fields.
for package in "${packages[@]}"; do
  [ "$(field "$package" Package)" = "$package" ] || fail "Package: $(field "$package" Package)"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: Version: $(field "$package" Version)"
  [ -n "$(field "$package" Maintainer)" ] && [ -n "$(field "$package" Homepage)" ] || fail "$package: no Maintainer or Homepage"
  [ -n "$(field "$package" Description)" ] || fail "$package: no description"
done
[ "$(field plumo Section)" = graphics ] && [ "$(field libplumo0 Section)" = libs ] \
  && [ "$(field libplumo-dev Section)" = libdevel ] || fail "sections"
depends_on plumo libc6 libstdc++6 libopencv-core libopencv-imgcodecs libopencv-imgproc libtbb libexiv2
depends_on libplumo0 libc6 libstdc++6 libopencv-core libopencv-imgproc libtbb
! grep -q 'exiv2\|jpeg' <<<"$(field libplumo0 Depends)" || fail "libplumo0 depends on the photograph-file libraries"
grep -qx "libplumo0 (= $version), libopencv-dev" <<<"$(field libplumo-dev Depends)" \
  || fail "libplumo-dev: Depends: $(field libplumo-dev Depends)"
[ "$(dpkg-deb --ctrl-tarfile "$(deb_of libplumo0)" | tar -xO ./shlibs)" = "libplumo 0 libplumo0 (>= $version)" ] \
  || fail "libplumo0: no shlibs file for libplumo.so.0"

# Each package's files, nothing outside /usr, owned by root, none in two packages.
expected_files() {
  case $1 in
    plumo) echo usr/bin/plumo usr/share/man/man1/plumo.1.gz ;;
    libplumo0) echo usr/lib/libplumo.so.0 usr/lib/libplumo.so.0.$(cut -d. -f2- <<<"$version") ;;
    libplumo-dev) echo usr/include/plumo/denoise.hpp usr/include/plumo/plumo.hpp usr/lib/libplumo.so \
                       usr/lib/cmake/plumo/plumoConfig.cmake usr/lib/cmake/plumo/plumoConfigVersion.cmake \
                       usr/lib/cmake/plumo/plumoTargets.cmake usr/lib/pkgconfig/plumo.pc ;;
    python3-plumo) echo usr/lib/python3/dist-packages/plumo/__init__.py usr/lib/python3/dist-packages/plumo/_plumo.pyi \
                        usr/lib/python3/dist-packages/plumo/py.typed ;;
  esac
}
for package in "${packages[@]}"; do
  root=$work/$package
  dpkg-deb -x "$(deb_of "$package")" "$root"
  for file in $(expected_files "$package") usr/share/doc/$package/copyright usr/share/doc/$package/changelog.gz; do
    [ -e "$root/$file" ] || [ -L "$root/$file" ] || fail "$file not in $package"
  done
  [ "$(ls "$root")" = usr ] || fail "$package installs outside /usr: $(ls "$root")"
  ! dpkg-deb --contents "$(deb_of "$package")" | awk '{print $2}' | grep -v '^root/root$' || fail "$package: files not owned by root"
  (cd "$root" && find . ! -type d | sed 's|^\./||') >>"$work/all_files"
  # The copyright file: machine-readable, Apache-2.0, and Exiv2's licence where it is linked.
  copyright=$root/usr/share/doc/$package/copyright
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" || fail "$package: copyright format"
  grep -q '^License: Apache-2.0$' "$copyright" || fail "$package: no Apache-2.0 in its copyright file"
  case $package in
    plumo|python3-plumo) grep -q '^License: GPL-2.0-or-later$' "$copyright" || fail "$package: Exiv2's licence not named" ;;
    *) ! grep -q 'GPL' "$copyright" || fail "$package: names the GPL but links no Exiv2" ;;
  esac
done
[ -z "$(sort "$work/all_files" | uniq -d)" ] || fail "files in two packages: $(sort "$work/all_files" | uniq -d)"
# The man page's FILES names every installed path (but the Debian files and Python's modules).
files_section=$(sed -n '/^\.SH FILES/,/^\.SH /p' "$source/man/plumo.1")
while read -r file; do
  case $file in usr/share/doc/*) continue ;; esac
  named=/$file
  case $file in
    usr/lib/cmake/plumo/*) named=/usr/lib/cmake/plumo/ ;;
    usr/lib/python3/dist-packages/plumo/*) named=/usr/lib/python3/dist-packages/plumo/ ;;
    usr/lib/libplumo.so.0.*) continue ;;  # the file behind the soname link
  esac
  grep -qF ".I $named" <<<"$files_section" || grep -qF ".I $named" <<<"$(sed 's/\\-/-/g' <<<"$files_section")" \
    || fail "the man page's FILES does not name $named"
done <"$work/all_files"
root=$work/plumo
grep -qx 'prefix=/usr' "$work/libplumo-dev/usr/lib/pkgconfig/plumo.pc" || fail "plumo.pc: $(head -1 "$work/libplumo-dev/usr/lib/pkgconfig/plumo.pc")"
! grep -rq "$build" "$work/libplumo-dev/usr/lib/cmake" "$work/libplumo-dev/usr/lib/pkgconfig" || fail "the package names the build tree"
# The unpacked program, with nothing of the build on its library path.
cp "$data/lock_noisy_96x80_sigma20_seed21.png" "$work/in.png"
(cd "$work" && env -u LD_LIBRARY_PATH "$root/usr/bin/plumo" -s -i in.png -o packaged.png >/dev/null) \
  || fail "the packaged plumo did not run"
(cd "$work" && "$build/plumo" -s -i in.png -o built.png >/dev/null) || fail "the built plumo did not run"
cmp -s "$work/packaged.png" "$work/built.png" || fail "the packaged plumo wrote other bytes than the built one"

if [ -n "$python" ]; then
  site=$work/python3-plumo/usr/lib/python3/dist-packages
  depends_on python3-plumo python3 libexiv2 plumo
  # The module decodes through the program package's plumo-decode and plugins, which apt
  # installs with it: both in one tree.
  dpkg-deb -x "$(deb_of plumo)" "$work/python3-plumo"
  grep -q "\(^\|, \)python3-numpy\(,\|$\)" <<<"$(field python3-plumo Depends)" || fail "python3-plumo does not depend on python3-numpy"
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

# libplumo0 and libplumo-dev alone, unpacked together: a CMake project and a pkg-config one
# find the library, build against it and run.
dev=$work/dev
dpkg-deb -x "$(deb_of libplumo0)" "$dev"
dpkg-deb -x "$(deb_of libplumo-dev)" "$dev"
cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$dev/usr" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="${PLUMO_CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${PLUMO_CONSUMER_FLAGS:-}" \
  >"$work/consumer.log" 2>&1 && cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log"; fail "the CMake consumer of libplumo-dev"; }
grep -q "plumo $version from $dev/usr/lib/cmake/plumo" "$work/consumer.log" || fail "the consumer found plumo elsewhere"
[ "$(LD_LIBRARY_PATH=$dev/usr/lib "$work/consumer/consumer")" = "denoised 64x48" ] || fail "the CMake consumer's run"
[ "$(LD_LIBRARY_PATH=$dev/usr/lib "$work/consumer/consumer_buffer")" = "plumo $version denoised 64x48 RGBA" ] \
  || fail "the CMake buffer consumer's run"
pc() { PKG_CONFIG_PATH=$dev/usr/lib/pkgconfig pkg-config --define-variable=prefix="$dev/usr" "$@" plumo; }
[ "$(echo $(pc --libs))" = "-L$dev/usr/lib -lplumo" ] || fail "pkg-config --libs plumo: $(pc --libs)"
# shellcheck disable=SC2046
g++ -std=c++17 ${PLUMO_CONSUMER_FLAGS:-} -o "$work/app_buffer" "$source/tests/consumer/buffer.cpp" $(pc --cflags --libs) \
  || fail "the pkg-config consumer of libplumo-dev"
[ "$(LD_LIBRARY_PATH=$dev/usr/lib "$work/app_buffer")" = "plumo $version denoised 64x48 RGBA" ] || fail "the pkg-config consumer's run"

# lintian: no error; its warnings are shown.
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (Debian package lintian): the packages are not linted" >&2
  exit 1
fi
for package in "${packages[@]}"; do
  lintian --tag-display-limit 0 "$(deb_of "$package")" >"$work/lintian.log" 2>&1 || true
  grep -v '^running with root privileges' "$work/lintian.log" || true
  ! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors for $package"
  echo "$package: $(grep -c '^W: ' "$work/lintian.log" || true) lintian warnings, no error"
done
