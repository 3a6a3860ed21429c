#!/usr/bin/env bash
# Start-up of a process that decodes one photograph and encodes it again: over the codecs
# module (JPEG and PNG in the process, nothing of OpenCV's image codecs mapped) against over
# OpenCV's image codecs, on 16 x 16 and 512 x 512 JPEG and PNG files, in ROUNDS interleaved
# rounds (default 20); medians and minimums of the wall time in ms, and the libraries mapped.
# Builds nothing: configure with -DPLUMO_BENCHMARKS=ON and build codec_round_trip_direct and
# codec_round_trip_opencv first.
#
# usage: bench/codec_startup.sh [build folder]   environment: ROUNDS, CPU (taskset's list, default 0)
set -euo pipefail

build=${1:-build}
rounds=${ROUNDS:-20}
cpu=${CPU:-0}
direct="$build/bench/codec_round_trip_direct"
opencv="$build/bench/codec_round_trip_opencv"
for binary in "$direct" "$opencv"; do
  [ -x "$binary" ] || { echo "missing $binary: build it first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-codecs-XXXXXX")
trap 'rm -rf "$work"' EXIT
files=()
for size in 16 512; do
  for extension in png jpg; do
    "$direct" --make "$work/photo$size.$extension" "$size"
    files+=("$work/photo$size.$extension")
  done
done

# Milliseconds of one run, pinned to one core.
time_run() {
  local start end
  start=$(date +%s%N)
  taskset -c "$cpu" "$@" >/dev/null
  end=$(date +%s%N)
  echo "scale=2; ($end - $start) / 1000000" | bc
}

summary() { sort -n | awk '{ v[NR] = $1 } END { printf "median %7.2f  min %7.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1] }'; }

printf '%-14s %-8s %-34s %s\n' file codecs "wall ms (one core, $rounds rounds)" "mapped"
for file in "${files[@]}"; do
  : >"$work/direct.times"
  : >"$work/opencv.times"
  for ((round = 0; round < rounds; ++round)); do
    time_run "$direct" "$file" >>"$work/direct.times"
    time_run "$opencv" "$file" >>"$work/opencv.times"
  done
  for variant in direct opencv; do
    binary=$direct
    [ $variant = opencv ] && binary=$opencv
    mapped=$("$binary" "$file" | sed -E 's/.*, ([0-9]+) libraries mapped/\1/')
    printf '%-14s %-8s %-34s %s\n' "$(basename "$file")" $variant "$(summary <"$work/$variant.times")" "$mapped"
  done
done
