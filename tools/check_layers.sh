#!/usr/bin/env bash
# Fails when a file of a lower layer of src/ includes one of a higher layer. The layers, from
# the bottom: numerics (the kernels on plain arrays), denoiser (the tiles and the denoiser of
# one tile), program (everything around the photograph). A file may include its own layer
# and the layers below it; every include of a library header names its folder.
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)/src}"
layers=(numerics denoiser program)
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }

status=0
for layer in "${layers[@]}"; do
  own=$(rank "$layer")
  while IFS= read -r line; do
    file="${line%%:*}"
    included=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:*:}")
    folder="${included%%/*}"
    if [ "$folder" = "$included" ]; then
      echo "$file: \"$included\" does not name its folder" >&2
      status=1
      continue
    fi
    target=$(rank "$folder")
    if [ "$target" -lt 0 ]; then
      [ -e "$src/$included" ] || continue   # not a header of src/ (a public one, say)
      echo "$file: \"$included\" is in no layer" >&2; status=1
    elif [ "$target" -gt "$own" ]; then
      echo "$file: the $layer layer includes \"$included\" of the higher $folder layer" >&2
      status=1
    fi
  done < <(grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
             "$src/$layer"/*.cpp "$src/$layer"/*.hpp "$src/$layer"/*.inc 2>/dev/null || true)
done
for file in "$src"/*; do
  [ -f "$file" ] && { echo "$file: outside the layer folders" >&2; status=1; }
done
[ $status -eq 0 ] && echo "layers in order: ${layers[*]}"
exit $status
