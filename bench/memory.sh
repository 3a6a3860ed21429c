#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Peak memory and wall time of plumo on a ~24-megapixel photograph, with and without -s,
# against the size of the decoded photograph; then a leak check of a small run under valgrind
# (blocks only possibly lost, such as the stack of the signal thread that lives until exit, are
# listed but are no error).
# Builds nothing: configure with -DPLUMO_BENCHMARKS=ON and build the targets plumo and
# make_test_photo first.
#
# usage: bench/memory.sh [plumo binary] [make_test_photo binary]
#   defaults: build/plumo and the make_test_photo beside it in build/bench/
# environment: WIDTH, HEIGHT (default 6000 x 4000), FORMAT (png or jpg, default png),
#   KEEP=1 keeps the work folder.
set -euo pipefail

plumo=${1:-build/plumo}
generator=${2:-$(dirname "$plumo")/bench/make_test_photo}
width=${WIDTH:-6000}
height=${HEIGHT:-4000}
format=${FORMAT:-png}

for tool in "$plumo" "$generator"; do
  if [ ! -x "$tool" ]; then
    echo "missing $tool: build it first (cmake -DPLUMO_BENCHMARKS=ON; targets plumo make_test_photo)" >&2
    exit 2
  fi
done
if [ ! -x /usr/bin/time ]; then
  echo "missing /usr/bin/time: apt-get install time" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-memory-XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then trap 'rm -rf "$work"' EXIT; fi

photo="$work/photo.$format"
"$generator" "$photo" "$width" "$height"
decoded=$((width * height * 3))
to_mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo "photograph: ${width} x ${height}, file $(to_mib "$(stat -c %s "$photo")") MiB, decoded $(to_mib "$decoded") MiB ($decoded bytes)"
printf '%-8s %10s %14s %18s %10s %s\n' "mode" "wall" "peak RSS MiB" "x decoded size" "status" "output"

measure() {
  local label=$1; shift
  local out="$work/out-$label.$format"
  local report="$work/time-$label.txt"
  local status=0
  /usr/bin/time -v -o "$report" "$plumo" "$@" -i "$photo" -o "$out" >"$work/stdout-$label.txt" 2>"$work/stderr-$label.txt" || status=$?
  local peak_kib wall
  peak_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$report")
  wall=$(awk -F': ' '/Elapsed \(wall clock\) time/ { print $2 }' "$report")
  local ratio
  ratio=$(awk -v k="$peak_kib" -v d="$decoded" 'BEGIN { printf "%.2f", k * 1024 / d }')
  local written="none"
  [ -f "$out" ] && written="$(to_mib "$(stat -c %s "$out")") MiB"
  printf '%-8s %10s %14s %18s %10s %s\n' "$label" "$wall" "$(to_mib $((peak_kib * 1024)))" "$ratio" "$status" "$written"
  if [ "$status" != 0 ]; then
    echo "  stdout: $(tail -n 3 "$work/stdout-$label.txt" | tr '\n' '|')"
    echo "  stderr: $(tail -n 3 "$work/stderr-$label.txt" | tr '\n' '|')"
  fi
  rm -f "$out"
}

measure halved
measure full -s

echo
if ! command -v valgrind >/dev/null; then
  echo "valgrind not installed (apt-get install valgrind): leak check skipped"
  exit 0
fi
small="$work/small.png"
"$generator" "$small" 40 30
status=0
valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=3 "$plumo" -s -i "$small" -o "$work/small-out.png" \
  >"$work/valgrind-stdout.txt" 2>"$work/valgrind.txt" || status=$?
echo "valgrind, 40 x 30 with -s: exit status $status (3: valgrind found errors)"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable" "$work/valgrind.txt" | sed 's/^==[0-9]*== */  /'
exit 0
