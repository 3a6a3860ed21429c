#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Peak memory and wall time of `plumo -s` on a generated photograph that carries EXIF (so that
# the output's pixels are decoded again and checked before the rename), written as PNG, TIFF
# and WebP, against the decoded photograph's size. The check reads PNG and TIFF row by row and
# WebP into one buffer; the run's peak may lie elsewhere (the metadata's writing, which holds
# copies of the encoded file, or WebP's encoder), which this shows.
# Builds nothing: configure with -DPLUMO_BENCHMARKS=ON and build plumo and make_test_photo.
#
# usage: bench/output_check_memory.sh [plumo binary] [make_test_photo binary]
# environment: WIDTH, HEIGHT (default 7200 x 5000, 36 megapixels), OUTPUTS (default
#   "png tif webp"), CORES (a taskset list, default all), KEEP=1 keeps the work folder.
set -euo pipefail

plumo=${1:-build/plumo}
generator=${2:-$(dirname "$plumo")/bench/make_test_photo}
width=${WIDTH:-7200}
height=${HEIGHT:-5000}
outputs=${OUTPUTS:-png tif webp}

for tool in "$plumo" "$generator" /usr/bin/time python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool (plumo and make_test_photo: cmake -DPLUMO_BENCHMARKS=ON; time: apt-get install time)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-output-check-XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then trap 'rm -rf "$work"' EXIT; fi

photo="$work/photo.png"
"$generator" "$work/plain.png" "$width" "$height"
# An eXIf chunk after IHDR: a little-endian TIFF block with one Make entry.
python3 - "$work/plain.png" "$photo" <<'PYTHON'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
make = b"Bench\0"
exif = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 1) + struct.pack("<HHII", 0x010F, 2, len(make), 26) + struct.pack("<I", 0) + make
chunk = struct.pack(">I", len(exif)) + b"eXIf" + exif + struct.pack(">I", zlib.crc32(b"eXIf" + exif) & 0xffffffff)
ihdr_end = 8 + 8 + 13 + 4
open(sys.argv[2], "wb").write(data[:ihdr_end] + chunk + data[ihdr_end:])
PYTHON
rm -f "$work/plain.png"
decoded=$((width * height * 3))
to_mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
run=("$plumo")
if [ -n "${CORES:-}" ]; then run=(taskset -c "$CORES" "$plumo"); fi

echo "photograph: ${width} x ${height} with EXIF, decoded $(to_mib "$decoded") MiB"
printf '%-6s %10s %14s %16s %8s %s\n' "output" "wall" "peak RSS MiB" "x decoded size" "status" "reason line"
for format in $outputs; do
  out="$work/out.$format"
  report="$work/time-$format.txt"
  status=0
  /usr/bin/time -v -o "$report" "${run[@]}" -s -i "$photo" -o "$out" >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
  peak_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$report")
  wall=$(awk -F': ' '/Elapsed \(wall clock\) time/ { print $2 }' "$report")
  ratio=$(awk -v k="$peak_kib" -v d="$decoded" 'BEGIN { printf "%.2f", k * 1024 / d }')
  printf '%-6s %10s %14s %16s %8s %s\n' "$format" "$wall" "$(to_mib $((peak_kib * 1024)))" "$ratio" "$status" \
    "$(tail -n 1 "$work/stderr.txt")"
  rm -f "$out"
done
