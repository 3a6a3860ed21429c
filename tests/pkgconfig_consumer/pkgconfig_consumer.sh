#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the Makefile project beside this script
# against it with pkg-config alone: plumo.pc names that prefix and the version, and its flags
# build, link and run the application.
# Arguments: build folder, project version, sanitizer flags of the build (may be empty).
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
sanitize_flags=${3:-}
project=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-pkgconfig-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
[ -f "$prefix/lib/pkgconfig/plumo.pc" ] || fail "lib/pkgconfig/plumo.pc not installed"
! grep -q "$build" "$prefix/lib/pkgconfig/plumo.pc" || fail "plumo.pc names the build tree"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion plumo)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion plumo)"
[ "$(pkg-config --variable=prefix plumo)" = "$prefix" ] || fail "prefix: $(pkg-config --variable=prefix plumo)"
for required in opencv4 tbb exiv2; do
  pkg-config --print-requires plumo | grep -qx "$required" || fail "plumo.pc does not require $required"
done

cp "$project/Makefile" "$project/app.cpp" "$work/"
make -C "$work" CXXFLAGS="-Wall -Wextra $sanitize_flags" LDFLAGS="$sanitize_flags" >"$work/make.log" 2>&1 \
  || { cat "$work/make.log"; fail "make"; }
output=$("$work/app") || { echo "$output"; fail "the application failed"; }
[ "$output" = "plumo $version denoised 64x48" ] || fail "the application printed: $output"
echo "$output, built with pkg-config from $prefix"
