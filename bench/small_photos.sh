#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Small photographs on all cores: the 512 x 512 sample with and without -s, wall time and CPU
# time / wall, in ROUNDS interleaved rounds (default 15), medians. With a second binary (an
# earlier build), both run in the same rounds, alternately, and the ratios of their medians
# are printed. Builds nothing.
#
# With --startup first: the start-to-end time of a 16 x 16 PNG and a 16 x 16 JPEG instead, on
# one core (taskset -c CPU, default 2), with and without -s, on the default vector path and with
# PLUMO_CPU=avx2, in ROUNDS interleaved rounds (default 20): medians and minimums of the wall and
# CPU times in ms; then the shared libraries that plumo and plumo-decode have mapped at the end
# of a run (read from /proc/PID/maps under gdb, when gdb is installed).
#
# usage: bench/small_photos.sh [--startup] [plumo binary [earlier plumo binary]]
# environment: ROUNDS (default 15, 20 with --startup), PLUMO_CPU (passed through), CPU (with
# --startup), KEEP=1 keeps the work folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
startup=0
if [ "${1:-}" = --startup ]; then
  startup=1
  shift
fi
plumo=${1:-build/plumo}
earlier=${2:-}
rounds=${ROUNDS:-15}
[ "$startup" = 1 ] && rounds=${ROUNDS:-20}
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

# The shared objects that `binary` (or, with follow=child, the first program it starts) has
# mapped when it ends, from /proc/PID/maps under gdb.
libraries_mapped() {  # follow binary arguments...
  local follow=$1; shift
  gdb -q -batch -ex "set follow-fork-mode $follow" -ex 'set detach-on-fork on' \
      -ex 'catch syscall exit_group' -ex run -ex 'info proc mappings' --args "$@" 2>/dev/null </dev/null |
    awk '$NF ~ /^\// && $NF ~ /\.so/ { print $NF }' | sort -u | wc -l
}

if [ "$startup" = 1 ]; then
  # A 16 x 16 PNG written here, and the same photograph as a JPEG written by plumo itself.
  python3 - "$work/photo16.png" <<'PYTHON'
import random, struct, sys, zlib
random.seed(16)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + bytes(min(255, max(0, 60 + 8 * x + 4 * y + random.randint(-30, 30))) for x in range(16) for _ in range(3)) for y in range(16))
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) +
              chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PYTHON
  "$plumo" -s -i "$work/photo16.png" -o "$work/photo16.jpg" >/dev/null
  echo "16 x 16 photographs, one core (taskset -c ${CPU:-2}), $rounds interleaved rounds, ms"
  echo "load average before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
  python3 - "$rounds" "${CPU:-2}" "$work" "$plumo" $earlier <<'PYTHON'
import os, resource, statistics, subprocess, sys, time
rounds, cpu, work, binaries = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
labels = ["new", "earlier"][:len(binaries)]
runs = [(photo, flags, path) for photo in ("photo16.png", "photo16.jpg") for flags in (["-s"], [])
        for path in (None, "avx2")]
times = {}
for _ in range(rounds):
    for photo, flags, path in runs:
        for binary, label in zip(binaries, labels):
            environment = dict(os.environ)
            environment.pop("PLUMO_CPU", None)
            if path:
                environment["PLUMO_CPU"] = path
            output = os.path.join(work, label + "_" + photo)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(["taskset", "-c", cpu, binary, *flags, "-i", os.path.join(work, photo), "-o", output],
                           check=True, stdout=subprocess.DEVNULL, env=environment)
            wall = (time.perf_counter() - start) * 1000
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            used = ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000
            key = (photo, " ".join(flags) or "plain", path or "default", label)
            times.setdefault(key, ([], []))
            times[key][0].append(wall)
            times[key][1].append(used)
print(f"{'photograph':<12} {'run':<6} {'path':<8} {'build':<8} {'wall median':>11} {'min':>6} {'cpu median':>10} {'min':>6}")
for key, (wall, used) in times.items():
    print(f"{key[0]:<12} {key[1]:<6} {key[2]:<8} {key[3]:<8} {statistics.median(wall):11.1f} {min(wall):6.1f}"
          f" {statistics.median(used):10.1f} {min(used):6.1f}")
if len(binaries) == 2:
    print("\nwall medians, new / earlier:")
    for key in times:
        if key[3] == "new":
            earlier_key = key[:3] + ("earlier",)
            print(f"  {key[0]:<12} {key[1]:<6} {key[2]:<8} "
                  f"{statistics.median(times[key][0]) / statistics.median(times[earlier_key][0]):.2f}")
PYTHON
  echo "load average after:  $(cut -d ' ' -f 1-3 /proc/loadavg)"
  if command -v gdb >/dev/null; then
    echo
    echo "shared objects mapped at the end of a run of the 16 x 16 PNG (the loader included):"
    for binary in "$plumo" $earlier; do
      echo "  $binary: plumo $(libraries_mapped parent "$binary" -i "$work/photo16.png" -o "$work/maps.png"), plumo-decode $(libraries_mapped child "$binary" -i "$work/photo16.png" -o "$work/maps.png")"
    done
  else
    echo "gdb is not installed: the libraries mapped are not counted" >&2
  fi
  exit 0
fi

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
