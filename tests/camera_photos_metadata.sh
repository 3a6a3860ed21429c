#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Real camera photographs, as Debian's wallpaper packages ship them (mate-backgrounds,
# plasma-workspace-wallpapers): each enhanced with -s to JPEG, and the first also to PNG and
# WebP, must keep every metadata tag that exiftool reads, with the same value. Only the file's
# own description may change (its size, encoding, JFIF header, container chunks, and what
# exiftool derives from those) and the pixel-size tags, which must then hold the output's size;
# and no reason line may be printed: nothing was left out. The one line allowed names the
# bytes after the image's end, where some cameras (Konica Minolta) keep a preview that their
# maker note points to by its place in the file: it cannot follow the new image, and is then
# not compared.
# Skips (status 77) when neither package or exiftool is installed.
# Arguments: the plumo binary.
set -euo pipefail
plumo=$1
command -v exiftool >/dev/null || { echo "SKIP: exiftool is not installed"; exit 77; }

photos=()
for candidate in /usr/share/backgrounds/mate/nature/*.jpg /usr/share/wallpapers/*/contents/images/*.jpg; do
  [ -f "$candidate" ] || continue
  # Camera photographs only: those whose EXIF names a camera.
  [ -n "$(exiftool -s3 -EXIF:Make "$candidate")" ] && photos+=("$candidate")
done
[ ${#photos[@]} -gt 0 ] || { echo "SKIP: no camera photographs from the wallpaper packages"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-camera-XXXXXX")
trap 'rm -rf "$work"' EXIT

pixel_size_tags='^\[(ExifIFD|IFD0|XMP-exif|XMP-tiff)\] +(ExifImageWidth|ExifImageHeight|ImageWidth|ImageHeight) '

# The tags of a file, without the groups that describe the file itself rather than the
# photograph's metadata, and without its pixel-size tags. The tags that exiftool gives as a
# position in the file (ThumbnailOffset, PreviewImageStart) follow where the block lies in its
# container: they keep their names, and the embedded images themselves are compared apart.
tags() {
  exiftool -a -G1 -s -n "$1" |
    grep -v -E '^\[(ExifTool|System|File|Composite|JFIF|PNG|PNG-pHYs|RIFF|APP14)\]' |
    grep -v -E "$pixel_size_tags" | sed -E 's/ +: /: /' |
    sed -E 's/^(\[[^]]*\] +[A-Za-z]*(Offset|Start)): [0-9]+$/\1: (a position in the file)/'
}

# The images that the metadata embeds (the EXIF thumbnail, a maker note's preview), as bytes.
embedded() {
  local tag
  for tag in ThumbnailImage ${2-PreviewImage}; do
    printf '%s ' "$tag"
    exiftool -q -q -b "-$tag" "$1" | sha256sum
  done
}

# Every pixel-size tag of the output that names a width or a height holds the output's own.
pixel_sizes_follow() {
  local width height
  read -r width height <<<"$(exiftool -s3 -n -Composite:ImageSize "$1")"
  exiftool -a -G1 -s -n "$1" | grep -E "$pixel_size_tags" | while read -r group tag _ value; do
    case $tag in
      *Width) [ "$value" = "$width" ] || echo "$group $tag is $value, the output is $width wide" ;;
      *) [ "$value" = "$height" ] || echo "$group $tag is $value, the output is $height high" ;;
    esac
  done
}

failures=0
check() {
  local input=$1 extension=$2 name
  name=$(basename "$input" .jpg)
  local output="$work/$name.$extension"
  if ! "$plumo" -s -i "$input" -o "$output" >"$work/stdout" 2>"$work/stderr"; then
    echo "FAIL: $input to .$extension: status $?: $(cat "$work/stderr")"
    failures=$((failures + 1))
    return
  fi
  local previews=PreviewImage
  if grep -q -E "^plumo: .*: metadata not copied: the [0-9]+ bytes after the image's end \(a camera's preview or further images\)$" \
    "$work/stderr" && [ "$(wc -l <"$work/stderr")" -eq 1 ]; then
    previews=""
  elif [ -s "$work/stderr" ]; then
    echo "FAIL: $input to .$extension printed: $(cat "$work/stderr")"
    failures=$((failures + 1))
  fi
  if ! diff <(tags "$input") <(tags "$output") >"$work/diff"; then
    echo "FAIL: $input to .$extension changed these tags (< before, > after):"
    sed 's/^/    /' "$work/diff" | head -40
    failures=$((failures + 1))
  fi
  if ! diff <(embedded "$input" "$previews") <(embedded "$output" "$previews") >/dev/null; then
    echo "FAIL: $input to .$extension: an embedded image changed"
    failures=$((failures + 1))
  fi
  local sizes
  sizes=$(pixel_sizes_follow "$output")
  if [ -n "$sizes" ]; then
    echo "FAIL: $input to .$extension: $sizes"
    failures=$((failures + 1))
  fi
}

for photo in "${photos[@]}"; do check "$photo" jpg; done
for extension in png webp; do check "${photos[0]}" "$extension"; done
echo "${#photos[@]} camera photographs checked, $failures failures"
[ "$failures" -eq 0 ]
