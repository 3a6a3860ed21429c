#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix and uses it as a newcomer would: the program runs
# without the build tree, the man page and the headers are there, the shared library exports
# plumo's names alone and needs neither Exiv2 nor libjpeg, and a separate CMake project finds
# the package, links plumo::plumo and calls plumo::denoise (on a buffer without OpenCV's
# headers, and on a cv::Mat with them).
# Arguments: build folder, source folder, sanitizer flags of the build (may be empty).
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
sanitize_flags=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

for file in bin/plumo share/man/man1/plumo.1 include/plumo/plumo.hpp include/plumo/denoise.hpp \
            lib/libplumo.so.0 lib/libplumo.so lib/cmake/plumo/plumoConfig.cmake \
            lib/cmake/plumo/plumoConfigVersion.cmake lib/cmake/plumo/plumoTargets.cmake; do
  [ -e "$prefix/$file" ] || fail "$file not installed"
done
headers=$(cd "$prefix" && find . -name '*.h' -o -name '*.hpp' | sort | tr '\n' ' ')
[ "$headers" = "./include/plumo/denoise.hpp ./include/plumo/plumo.hpp " ] || fail "headers installed: $headers"
[ -z "$(find "$prefix" -name '*.a')" ] || fail "a static library installed: $(find "$prefix" -name '*.a')"

# The shared library: its soname, plumo's names alone, no photograph-file dependency.
library=$prefix/lib/libplumo.so.0
readelf -d "$library" | grep -q 'Library soname: \[libplumo.so.0\]' || fail "no soname libplumo.so.0"
! readelf -d "$library" | grep NEEDED | grep -E 'exiv2|jpeg|png|z\.so' || fail "libplumo needs a photograph-file library"
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | c++filt)
[ -n "$exported" ] || fail "libplumo exports nothing"
strays=$(grep -v -E '^((typeinfo|typeinfo name|vtable) for )?plumo::' <<<"$exported" || true)
[ -z "$strays" ] || fail "libplumo exports other names: $strays"
grep -q '^plumo::denoise(unsigned char const\*' <<<"$exported" || fail "libplumo lacks the buffer call"
cmp -s "$prefix/share/man/man1/plumo.1" "$source/man/plumo.1" || fail "man page differs"
! grep -q "$build\|$source" "$prefix/lib/cmake/plumo/"*.cmake || fail "package refers to the build or source tree"

# The installed program: no path into the build tree, and a run from elsewhere works.
if readelf -d "$prefix/bin/plumo" | grep -E 'RPATH|RUNPATH' | grep -q "$build"; then
  fail "bin/plumo keeps a run path into the build tree"
fi
mkdir "$work/run"
cp "$source/tests/data/lock_noisy_96x80_sigma20_seed21.png" "$work/run/in.png"
(cd "$work/run" && env -i PATH=/usr/bin:/bin "$prefix/bin/plumo" -s -i in.png -o out.png >run.log) \
  || { cat "$work/run/run.log"; fail "installed bin/plumo did not run"; }
[ -s "$work/run/out.png" ] || fail "installed bin/plumo wrote nothing"

# A consumer project that knows only the prefix.
configure_consumer() {
  cmake -S "$source/tests/consumer" -B "$work/consumer-$1" -DCMAKE_PREFIX_PATH="$prefix" \
    -DPLUMO_WANTED_VERSION="$1" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$sanitize_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitize_flags" \
    >"$work/configure-$1.log" 2>&1
}
configure_consumer 0.1 || { cat "$work/configure-0.1.log"; fail "consumer configure"; }
grep -q "plumo 0.1.0 from $prefix/lib/cmake/plumo" "$work/configure-0.1.log" \
  || { cat "$work/configure-0.1.log"; fail "consumer found plumo elsewhere"; }
cmake --build "$work/consumer-0.1" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "consumer build"; }
output=$("$work/consumer-0.1/consumer") || { echo "$output"; fail "consumer run"; }
[ "$output" = "denoised 64x48" ] || fail "consumer printed: $output"
output=$("$work/consumer-0.1/consumer_buffer") || { echo "$output"; fail "buffer consumer run"; }
[ "$output" = "plumo 0.1.0 denoised 64x48 RGBA" ] || fail "buffer consumer printed: $output"
# Its link line: libplumo alone, none of the libraries behind it.
link=$(cat "$work/consumer-0.1/CMakeFiles/consumer_buffer.dir/link.txt")
! grep -E 'opencv|tbb|exiv2' <<<"$link" || fail "the buffer consumer links more than libplumo: $link"

# The version file refuses what this release does not promise.
for wanted in 0.2 1.0; do
  if configure_consumer "$wanted"; then fail "find_package(plumo $wanted) accepted 0.1.0"; fi
done
echo "installed and used from $prefix"
