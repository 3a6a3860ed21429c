#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# denoise_tile against the first straightforward build (a4d5449), on the 16 real tiles of the
# bundled sample, one core: builds that revision's library in a temporary worktree, compiles
# bench/tile_times.cpp against it and against this tree's library, and runs them in ROUNDS
# interleaved rounds (each round times the old build once, then this build on every path of
# PATHS), so that the machine's drift falls on all alike. Prints, per round and path, the
# geometric mean over the tiles of old time / new time, then the median over the rounds.
#
# usage: bench/tiles_against_first_build.sh [library of this tree (default build/libplumo_core.a)]
# environment: ROUNDS (default 3); PATHS (values of PLUMO_CPU, default "avx2 best baseline",
#   where best leaves PLUMO_CPU unset); CORE (default 0); REPETITIONS per tile (default 2);
#   FIRST (the revision to compare with, default a4d5449); KEEP=1 keeps the work folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
library=$(realpath "${1:-build/libplumo_core.a}")
rounds=${ROUNDS:-3}
paths=${PATHS:-avx2 best baseline}
core=${CORE:-0}
repetitions=${REPETITIONS:-2}
first=${FIRST:-a4d5449}
photo="$source_dir/samples/astronaut_noisy_sigma15_seed7.png"

if [ ! -f "$library" ]; then
  echo "missing $library: build it first" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-tiles-XXXXXX")
cleanup() {
  git -C "$source_dir" worktree remove --force "$work/first" >/dev/null 2>&1 || true
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

echo "building $first in $work/first"
git -C "$source_dir" worktree add --detach "$work/first" "$first" >/dev/null 2>&1
cmake -S "$work/first" -B "$work/first/build" -DCMAKE_BUILD_TYPE=Release -DPLUMO_TESTS=OFF \
  >"$work/configure.log" 2>&1
cmake --build "$work/first/build" -j "$(nproc)" --target plumo_core >"$work/build.log" 2>&1

flags="-O2 -std=c++17 $(pkg-config --cflags opencv4)"
libraries="$(pkg-config --libs opencv4) -ltbb -lpthread"
g++ $flags "$here/tile_times.cpp" "$work/first/build/libplumo_core.a" $libraries -o "$work/old"
g++ $flags "$here/tile_times.cpp" "$library" $libraries -lexiv2 -ljpeg -o "$work/new"

# The geometric mean over the tiles of the times in file $1 over those in file $2.
mean_ratio() {
  join "$1" "$2" | awk '{ s += log($2 / $3); n++ } END { printf "%.2f", exp(s / n) }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "CPU: $(grep -m 1 'model name' /proc/cpuinfo | cut -d : -f 2 | sed 's/^ *//'); core $core; $rounds rounds"
for round in $(seq 1 "$rounds"); do
  taskset -c "$core" "$work/old" "$photo" "$repetitions" | sort >"$work/old.$round"
  line="round $round:"
  for path in $paths; do
    if [ "$path" = best ]; then
      env -u PLUMO_CPU taskset -c "$core" "$work/new" "$photo" "$repetitions" | sort >"$work/$path.$round"
    else
      PLUMO_CPU=$path taskset -c "$core" "$work/new" "$photo" "$repetitions" | sort >"$work/$path.$round"
    fi
    ratio=$(mean_ratio "$work/old.$round" "$work/$path.$round")
    echo "$ratio" >>"$work/$path.ratios"
    line="$line $path ${ratio}x"
  done
  echo "$line"
done
for path in $paths; do
  echo "$path: denoise_tile ${first} / this build, median of the rounds $(median <"$work/$path.ratios")x"
done
