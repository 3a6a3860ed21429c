#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Start-up of a process that decodes one photograph and encodes it again: over the codecs
# module (JPEG and PNG in the process, nothing of OpenCV's image codecs mapped) against over
# OpenCV's image codecs, on 16 x 16 and 512 x 512 JPEG and PNG files, in ROUNDS interleaved
# rounds (default 20); medians and minimums of the wall and CPU times in ms, and the libraries
# mapped.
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

# ROUNDS interleaved rounds of both programs on one file, pinned to one core: the medians and
# minimums of the wall time and of the CPU time (user + system, from the kernel's accounting of
# the child, which a busy machine disturbs less than the wall time).
measure() {  # file
  python3 - "$rounds" "$cpu" "$direct" "$opencv" "$1" <<'PYTHON'
import os, resource, statistics, subprocess, sys, time
rounds, cpu, binaries, photo = int(sys.argv[1]), sys.argv[2], sys.argv[3:5], sys.argv[5]
times = {binary: ([], []) for binary in binaries}
for _ in range(rounds):
    for binary in binaries:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", cpu, binary, photo], check=True, stdout=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        times[binary][0].append(wall * 1000)
        times[binary][1].append(used * 1000)
for binary, label in zip(binaries, ["direct", "opencv"]):
    wall, used = times[binary]
    mapped = subprocess.run([binary, photo], check=True, capture_output=True, text=True).stdout.split(", ")[-1].split()[0]
    print(f"{os.path.basename(photo):<14} {label:<7} wall median {statistics.median(wall):7.1f} min {min(wall):7.1f}"
          f"   cpu median {statistics.median(used):7.1f} min {min(used):7.1f}   {mapped:>4}")
PYTHON
}

echo "ms, one core, $rounds interleaved rounds; the last column: libraries mapped"
for file in "${files[@]}"; do measure "$file"; done
