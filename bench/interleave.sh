#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs one benchmark of two builds alternately, one core each time, and prints every
# round's medians and ratio, then the median of the round ratios: the machine's drift then
# hits both builds alike.
#   bench/interleave.sh OLD_BINARY NEW_BINARY FILTER [ROUNDS]
# e.g. bench/interleave.sh ../baseline/build/bench/bench_kernels build/bench/bench_kernels Denoise
set -euo pipefail
old=$1 new=$2 filter=$3 rounds=${4:-4}
median_ms() {  # the median over 3 repetitions, in ms, of the one benchmark matching $filter
  taskset -c 0 "$1" --benchmark_filter="$filter" --benchmark_repetitions=3 \
      --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/ { t = $4; u = $6; gsub(/"/, "", u);
                          if (u == "us") t /= 1000; if (u == "s") t *= 1000; print t }'
}
olds=() news=() ratios=()
for ((r = 1; r <= rounds; ++r)); do
  o=$(median_ms "$old"); n=$(median_ms "$new")
  olds+=("$o"); news+=("$n"); ratios+=("$(awk -v o="$o" -v n="$n" 'BEGIN { print o / n }')")
  awk -v r="$r" -v o="$o" -v n="$n" \
    'BEGIN { printf "round %d: old %.1f ms, new %.1f ms, ratio %.2f\n", r, o, n, o / n }'
done
mid() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
o=$(mid "${olds[@]}"); n=$(mid "${news[@]}")
awk -v o="$o" -v n="$n" -v r="$(mid "${ratios[@]}")" \
  'BEGIN { printf "medians: old %.1f ms, new %.1f ms; median of the round ratios %.2f\n", o, n, r }'
