#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix and builds the Makefile project beside this script
# against it with pkg-config alone: plumo.pc names that prefix and the version, its flags are
# -I and -lplumo alone, and they build, link and run both applications (the one on plain
# buffers without OpenCV's flags).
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
[ -z "$(pkg-config --print-requires plumo)" ] || fail "plumo.pc requires: $(pkg-config --print-requires plumo)"
[ "$(echo $(pkg-config --libs plumo))" = "-L$prefix/lib -lplumo" ] || fail "pkg-config --libs plumo: $(pkg-config --libs plumo)"
[ "$(echo $(pkg-config --cflags plumo))" = "-I$prefix/include" ] || fail "pkg-config --cflags plumo: $(pkg-config --cflags plumo)"

cp "$project/Makefile" "$project/app.cpp" "$project/../consumer/buffer.cpp" "$work/"
make -C "$work" BUFFER_SOURCE=buffer.cpp CXXFLAGS="-Wall -Wextra $sanitize_flags" LDFLAGS="$sanitize_flags" \
  >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make"; }
export LD_LIBRARY_PATH=$prefix/lib
output=$("$work/app") || { echo "$output"; fail "the application failed"; }
[ "$output" = "plumo $version denoised 64x48" ] || fail "the application printed: $output"
output_buffer=$("$work/app_buffer") || { echo "$output_buffer"; fail "the buffer application failed"; }
[ "$output_buffer" = "plumo $version denoised 64x48 RGBA" ] || fail "the buffer application printed: $output_buffer"
echo "$output and $output_buffer, built with pkg-config from $prefix"
