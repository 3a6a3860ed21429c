#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole program against the peer a user would pick instead, as whole processes on the
# same 2.16-megapixel photograph (bench/make_bench_photo.py: 1800 x 1200, noise of sigma 25):
# `plumo -s` and plain `plumo` against OpenCV's non-local means (bench/peer_nlmeans.py,
# fastNlMeansDenoisingColored(src, dst, 10, 10, 7, 21)), on 1 core, 2 cores and all cores
# (taskset), plumo on each vector path of PATHS, in ROUNDS interleaved rounds (each round runs
# every case once, so that the load of the machine falls on all alike). Prints the medians of
# the wall times, CPU time / wall, and the ratios to the peer on the same cores.
# Builds nothing: pass the plumo binary (default build/plumo).
#
# usage: bench/whole_program.sh [plumo binary]
# environment: ROUNDS (default 3); CORES (default "1 2 all"); PATHS (values of PLUMO_CPU,
#   default "avx2 best", where best leaves PLUMO_CPU unset); KEEP=1 keeps the work folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
plumo=${1:-build/plumo}
rounds=${ROUNDS:-3}
core_counts=${CORES:-1 2 all}
paths=${PATHS:-avx2 best}
python=/usr/bin/python3  # Debian's, with cv2 and skimage
# shellcheck source=bench/own_cores.sh
source "$here/own_cores.sh"
all=${#own_cores[@]}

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
echo "photograph: 1800 x 1200, mirrored astronaut with noise of sigma 25; $all cores; $rounds rounds"
echo "CPU: $(grep -m 1 'model name' /proc/cpuinfo | cut -d : -f 2 | sed 's/^ *//')"
echo "load average before: $(cut -d ' ' -f 1-3 /proc/loadavg)"

# The taskset core list for a count of cores: the first of those this process was given.
core_list() { own_core_list "$1"; }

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

# The env command that sets PLUMO_CPU for a path name, "best" leaving it unset.
path_env() {
  if [ "$1" = best ]; then echo "env -u PLUMO_CPU"; else echo "env PLUMO_CPU=$1"; fi
}

for round in $(seq 1 "$rounds"); do
  for cores in $core_counts; do
    list=$(core_list "$cores")
    run "peer_$cores" taskset -c "$list" "$python" "$here/peer_nlmeans.py" "$photo" "$work/peer.png"
    for path in $paths; do
      run "plumo_s_${path}_$cores" $(path_env "$path") taskset -c "$list" "$plumo" -s -i "$photo" \
        -o "$work/plumo_s_$path.png"
      run "plumo_${path}_$cores" $(path_env "$path") taskset -c "$list" "$plumo" -i "$photo" \
        -o "$work/plumo_$path.png"
    done
  done
  echo "round $round done (load average $(cut -d ' ' -f 1 /proc/loadavg))"
done
echo "load average after:  $(cut -d ' ' -f 1-3 /proc/loadavg)"
# Every path gives the same bits.
set -- $paths
for path in "$@"; do
  cmp -s "$work/plumo_s_$1.png" "$work/plumo_s_$path.png" || echo "warning: -s outputs of $1 and $path differ" >&2
  cmp -s "$work/plumo_$1.png" "$work/plumo_$path.png" || echo "warning: outputs of $1 and $path differ" >&2
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall() { awk '{ print $1 }' "$work/$1.times" | median; }
busy() { awk '{ print ($2 + $3) / ($1 > 0 ? $1 : 0.01) }' "$work/$1.times" | median; }
# CPU time (user + system): on a machine that others load, wall times stretch far more.
cpu() { awk '{ print $2 + $3 }' "$work/$1.times" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
printf '%-8s %-8s %-10s %9s %11s %11s %9s %11s\n' "cores" "path" "program" "wall s" "CPU / wall" \
  "/ peer" "CPU s" "CPU / peer"
for cores in $core_counts; do
  peer=$(wall "peer_$cores")
  peer_cpu=$(cpu "peer_$cores")
  printf '%-8s %-8s %-10s %9s %11.2f %11s %9s %11s\n' "$cores" "-" "peer" "$peer" \
    "$(busy "peer_$cores")" "1.00" "$peer_cpu" "1.00"
  for path in $paths; do
    for program in plumo_s plumo; do
      label="${program}_${path}_$cores"
      name=$([ "$program" = plumo_s ] && echo "plumo -s" || echo "plumo")
      printf '%-8s %-8s %-10s %9s %11.2f %11s %9s %11s\n' "$cores" "$path" "$name" \
        "$(wall "$label")" "$(busy "$label")" "$(ratio "$(wall "$label")" "$peer")" \
        "$(cpu "$label")" "$(ratio "$(cpu "$label")" "$peer_cpu")"
    done
  done
done
echo
echo "targets: plumo -s / peer at most 1.0 on 8 cores and 1.2 on 2 cores; plumo / peer at most 0.35"
