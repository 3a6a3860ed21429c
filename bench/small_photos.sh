#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Small photographs on all cores: the 512 x 512 sample with and without -s, wall time and CPU
# time / wall, in ROUNDS interleaved rounds (default 15), medians. With a second binary (an
# earlier build), both run in the same rounds, alternately, and the ratios of their medians
# are printed. Builds nothing.
#
# usage: bench/small_photos.sh [plumo binary [earlier plumo binary]]
# environment: ROUNDS (default 15), PLUMO_CPU (passed through), KEEP=1 keeps the work folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
plumo=${1:-build/plumo}
earlier=${2:-}
rounds=${ROUNDS:-15}
photo="$here/../samples/astronaut_noisy_sigma15_seed7.png"

for binary in "$plumo" $earlier; do
  if [ ! -x "$binary" ]; then
    echo "missing $binary: build it first" >&2
    exit 2
  fi
done
if [ ! -x /usr/bin/time ]; then
  echo "missing /usr/bin/time: apt-get install time" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-small-XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then trap 'rm -rf "$work"' EXIT; fi

# One timed run: appends "wall user sys" to $work/<label>.times.
run() {
  local label=$1; shift
  if ! /usr/bin/time -f '%e %U %S' -o "$work/$label.report" "$@" >"$work/$label.stdout" 2>&1; then
    echo "$label failed:" >&2
    tail -n 3 "$work/$label.stdout" >&2
    exit 1
  fi
  tail -n 1 "$work/$label.report" >>"$work/$label.times"
}

labels="new_s new"
[ -n "$earlier" ] && labels="earlier_s earlier new_s new"
echo "photograph: 512 x 512 ($photo); $(nproc) cores; $rounds rounds; PLUMO_CPU=${PLUMO_CPU:-unset}"
echo "load average before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  if [ -n "$earlier" ]; then
    run earlier_s "$earlier" -s -i "$photo" -o "$work/earlier_s.png"
    run earlier "$earlier" -i "$photo" -o "$work/earlier.png"
  fi
  run new_s "$plumo" -s -i "$photo" -o "$work/new_s.png"
  run new "$plumo" -i "$photo" -o "$work/new.png"
done
echo "load average after:  $(cut -d ' ' -f 1-3 /proc/loadavg)"
if [ -n "$earlier" ]; then
  cmp -s "$work/earlier_s.png" "$work/new_s.png" || echo "warning: -s outputs differ" >&2
  cmp -s "$work/earlier.png" "$work/new.png" || echo "warning: outputs differ" >&2
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall() { awk '{ print $1 }' "$work/$1.times" | median; }
cpu() { awk '{ print $2 + $3 }' "$work/$1.times" | median; }
# CPU time / wall of each run, then the median of those.
busy() { awk '{ print ($2 + $3) / ($1 > 0 ? $1 : 0.01) }' "$work/$1.times" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
printf '%-12s %10s %10s %10s\n' "median of $rounds" "wall s" "CPU s" "CPU / wall"
for label in $labels; do
  printf '%-12s %10s %10s %10.2f\n' "$label" "$(wall "$label")" "$(cpu "$label")" "$(busy "$label")"
done
if [ -n "$earlier" ]; then
  echo
  echo "-s wall, new / earlier:      $(ratio "$(wall new_s)" "$(wall earlier_s)")  (target at most 0.70 on 8 cores)"
  echo "plain wall, new / earlier:   $(ratio "$(wall new)" "$(wall earlier)")  (target at most 0.75 on 8 cores)"
fi
