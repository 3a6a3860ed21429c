#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a file of src/ includes a header of a layer it may not use. The layers: numerics
# (the kernels on plain arrays); denoiser (the tiles and the denoiser of one tile), over
# numerics; photo_file (the photograph's file: formats, decoding, metadata, the output's
# writing), over numerics and beside the denoiser, which it never sees; program (the options,
# the run, main), over all of them. Every include of a library header names its folder.
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)/src}"
layers=(numerics denoiser photo_file program)
declare -A may_use=(
  [numerics]="numerics"
  [denoiser]="numerics denoiser"
  [photo_file]="numerics photo_file"
  [program]="numerics denoiser photo_file program"
)
is_layer() { local l; for l in "${layers[@]}"; do [ "$l" = "$1" ] && return 0; done; return 1; }

status=0
for layer in "${layers[@]}"; do
  while IFS= read -r line; do
    file="${line%%:*}"
    included=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:*:}")
    folder="${included%%/*}"
    if [ "$folder" = "$included" ]; then
      echo "$file: \"$included\" does not name its folder" >&2
      status=1
      continue
    fi
    if ! is_layer "$folder"; then
      [ -e "$src/$included" ] || continue   # not a header of src/ (a public one, say)
      echo "$file: \"$included\" is in no layer" >&2; status=1
    elif [[ " ${may_use[$layer]} " != *" $folder "* ]]; then
      echo "$file: the $layer layer includes \"$included\" of the $folder layer" >&2
      status=1
    fi
  done < <(find "$src/$layer" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' \) -print0 |
             xargs -0 -r grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)
done
for file in "$src"/*; do
  [ -f "$file" ] && { echo "$file: outside the layer folders" >&2; status=1; }
done
[ $status -eq 0 ] && echo "layers in order: ${layers[*]}"
exit $status
