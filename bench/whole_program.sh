#!/usr/bin/env bash
# The whole program against the peer a user would pick instead, as whole processes on the
# same 2.16-megapixel photograph (bench/make_bench_photo.py): `plumo -s`, `plumo`, OpenCV's
# non-local means (bench/peer_nlmeans.py), and `plumo -s` on one core (taskset -c 0) for the
# scaling, in ROUNDS interleaved rounds (default 3); medians of the wall times, the ratios, and
# the share of system time in the CPU time of `plumo -s`.
# Builds nothing: pass the plumo binary (default build/plumo).
#
# usage: bench/whole_program.sh [plumo binary]
# environment: ROUNDS (default 3), KEEP=1 keeps the work folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
plumo=${1:-build/plumo}
rounds=${ROUNDS:-3}
python=/usr/bin/python3  # Debian's, with cv2 and skimage

if [ ! -x "$plumo" ]; then
  echo "missing $plumo: build it first" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "missing /usr/bin/time: apt-get install time" >&2
  exit 2
fi
if ! "$python" -c 'import cv2, skimage' 2>/dev/null; then
  echo "$python lacks cv2 or skimage: apt-get install python3-opencv python3-skimage" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-whole-XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then trap 'rm -rf "$work"' EXIT; fi
photo="$work/photo.png"
"$python" "$here/make_bench_photo.py" "$photo"
echo "photograph: 1800 x 1200, mirrored astronaut with noise of sigma 25; $(nproc) cores; $rounds rounds"

# One timed run: appends "wall user sys" to $work/<label>.times.
run() {
  local label=$1; shift
  local report="$work/$label.report"
  if ! /usr/bin/time -f '%e %U %S' -o "$report" "$@" >"$work/$label.stdout" 2>"$work/$label.stderr"; then
    echo "$label failed:" >&2
    tail -n 3 "$work/$label.stdout" "$work/$label.stderr" >&2
    exit 1
  fi
  tail -n 1 "$report" >>"$work/$label.times"
}

for round in $(seq 1 "$rounds"); do
  run plumo_s "$plumo" -s -i "$photo" -o "$work/plumo_s.png"
  run plumo "$plumo" -i "$photo" -o "$work/plumo.png"
  run peer "$python" "$here/peer_nlmeans.py" "$photo" "$work/peer.png"
  run plumo_s_one_core taskset -c 0 "$plumo" -s -i "$photo" -o "$work/plumo_s_one.png"
  echo "round $round done"
done

# Median of column $2 of file $1.
median() { awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
printf '%-28s %10s %10s %10s\n' "median of $rounds" "wall s" "user s" "sys s"
for label in plumo_s plumo peer plumo_s_one_core; do
  printf '%-28s %10s %10s %10s\n' "$label" "$(median "$work/$label.times" 1)" \
    "$(median "$work/$label.times" 2)" "$(median "$work/$label.times" 3)"
done
s=$(median "$work/plumo_s.times" 1)
plain=$(median "$work/plumo.times" 1)
peer=$(median "$work/peer.times" 1)
one=$(median "$work/plumo_s_one_core.times" 1)
echo
echo "plumo -s / peer wall time:            $(ratio "$s" "$peer")  (target at most 2.0)"
echo "plumo / peer wall time:               $(ratio "$plain" "$peer")  (target below 1.0)"
echo "plumo -s, one core / all cores:       $(ratio "$one" "$s")  (target at least 1.9 on 2 cores)"
# CPU time (user + system) as well: on a machine that others load, wall times stretch and
# CPU times much less.
cpu() { awk '{ print $2 + $3 }' "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "plumo -s / peer CPU time:             $(ratio "$(cpu "$work/plumo_s.times")" "$(cpu "$work/peer.times")")"
echo "plumo / peer CPU time:                $(ratio "$(cpu "$work/plumo.times")" "$(cpu "$work/peer.times")")"
# System share over every run of plumo -s, from the summed user and system times.
awk '{ u += $2; s += $3 } END { printf "plumo -s system time / CPU time:      %.1f %%  (target below 3 %%)\n", 100 * s / (u + s) }' \
  "$work/plumo_s.times"
