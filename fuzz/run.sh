#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the fuzz targets built by build.sh one after another, each for FUZZ_SECONDS
# (default 60), one process each. Corpora grow in <build>/corpus/<target>, findings land
# in <build>/artifacts, logs in <build>/logs. Exits 1 when any target found something.
# Usage: fuzz/run.sh [target ...]   (default: all four)
# FUZZ_FLAGS adds libFuzzer flags to every target (-fork=1 -ignore_crashes=1, say).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_BUILD:-$root/fuzz-build}"
seconds="${FUZZ_SECONDS:-60}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_options fuzz_svd fuzz_decode_enhance fuzz_metadata)
mkdir -p "$out/artifacts" "$out/logs"

seed_options() {
  local dir="$1"
  printf -- '-i\0in.png\0-o\0out.png' >"$dir/plain"
  printf -- '-sv\0-iin.png\0-oout.png\0--' >"$dir/joined"
  printf -- '-x\0-i\0-o\0-\0left' >"$dir/odd"
  printf -- '-i' >"$dir/missing_value"
}
seed_svd() {
  local dir="$1"
  printf '\x03\x03\x01\x08\x00\x00\x00\x18\x00\x00\x00\x10' >"$dir/diagonal"
  printf '\x02\x02\x01\x08\x10\x18\x20' >"$dir/two_by_two"
  printf '\x02\x05\x01' >"$dir/wide"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  flags=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-")
  case "$target" in
    fuzz_options)
      [ -n "$(ls -A "$corpus")" ] || seed_options "$corpus"
      flags+=(-max_len=512 -timeout=10 -dict="$root/fuzz/options.dict") ;;
    fuzz_svd)
      [ -n "$(ls -A "$corpus")" ] || seed_svd "$corpus"
      flags+=(-max_len=1200 -timeout=10) ;;
    fuzz_decode_enhance)
      [ -n "$(ls -A "$corpus")" ] || "$out/make_seeds" "$corpus"
      # The decoders refuse anything far beyond the sizes that the target keeps.
      export OPENCV_IO_MAX_IMAGE_PIXELS=65536
      flags+=(-max_len=65536 -timeout=120 -rss_limit_mb=4096) ;;
    fuzz_metadata)
      [ -n "$(ls -A "$corpus")" ] || "$out/make_seeds" "$corpus"
      # A metadata read and four copies take milliseconds: seconds mean a parser loops.
      flags+=(-max_len=65536 -timeout=10 -rss_limit_mb=2048 -dict="$root/fuzz/metadata.dict") ;;
    *) echo "unknown target $target" >&2; exit 2 ;;
  esac
  echo "== $target for ${seconds}s (log: $out/logs/$target.log)"
  # shellcheck disable=SC2086
  "$out/$target" "${flags[@]}" ${FUZZ_FLAGS:-} "$corpus" >"$out/logs/$target.log" 2>&1
  rc=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|==[0-9]+==ERROR|SUMMARY|fuzz_)' \
    "$out/logs/$target.log" | tail -n 8
  if [ $rc -ne 0 ]; then
    echo "!! $target stopped with status $rc: see the log and $out/artifacts" >&2
    status=1
  fi
done
exit $status
