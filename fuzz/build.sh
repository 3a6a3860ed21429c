#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the four libFuzzer targets and the seed writer with clang into the folder given
# (default fuzz-build). The library sources are compiled here with the fuzzer's
# instrumentation rather than taken from the g++ build.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/fuzz-build}"
mkdir -p "$out/obj"
CXX="${FUZZ_CXX:-clang++}"

opencv_cflags="$(pkg-config --cflags opencv4)"
opencv_libs="$(pkg-config --libs opencv4)"
# The metadata copy (src/photo_file/metadata/, one source per container) is linked below.
exiv2_cflags="$(pkg-config --cflags exiv2)"
exiv2_libs="$(pkg-config --libs exiv2)"
common=(-std=c++17 -O2 -g -fno-omit-frame-pointer -Wall -Wextra -Wno-date-time
        -ffp-contract=off -fno-fast-math -I"$root/src" -I"$root/include" $opencv_cflags $exiv2_cflags)
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)

# Library sources with the sanitizers. The subject of each target carries coverage
# instrumentation; inside the decode target every other library source (svd, k-means, ...)
# is built without it: their inner loops would slow every input tenfold for no useful
# feedback there, and fuzz_svd covers the decomposition on its own.
compile() {  # source name, object name, extra flags...
  local name="$1" object="$2"; shift 2
  local sources=("$root"/src/*/"$name".cpp "$root"/src/*/*/"$name".cpp)
  local found=()
  for source in "${sources[@]}"; do [ -f "$source" ] && found+=("$source"); done
  sources=("${found[@]}")
  if [ ${#sources[@]} -ne 1 ] || [ ! -f "${sources[0]}" ]; then
    echo "build.sh: no single library source named $name.cpp" >&2
    return 1
  fi
  "$CXX" "${common[@]}" "${sanitize[@]}" "$@" -c "${sources[0]}" -o "$out/obj/$object.o"
}
# The decode target's subject: the scheduler and the denoiser's steps.
pipeline=(tile_scheduler patch_matrices noise_levels cluster_shrinkage tile_pipeline)
# The metadata target's subject: the metadata copy and the signature check before it.
metadata=(bmp_header carried_edits carried_orientation exif_payload exiv2_bridge icc_profile iptc_datasets jpeg_metadata_segments jpeg_segments jpeg_trailer metadata_blocks photo_metadata png_chunks tiff_fields transfer_function webp_chunks xmp_packet)
compile_jobs=(
  "options options -fsanitize=fuzzer-no-link"
  "svd svd -fsanitize=fuzzer-no-link"
  "photo_format photo_format -fsanitize=fuzzer-no-link"
  "sandbox sandbox -fsanitize=fuzzer-no-link"
  "printable_text printable_text -fsanitize=fuzzer-no-link"
  "run_failure run_failure -fsanitize=fuzzer-no-link"
)
for name in "${pipeline[@]}" "${metadata[@]}"; do compile_jobs+=("$name $name -fsanitize=fuzzer-no-link"); done
plain_objects=()
for source in "$root"/src/*/*.cpp "$root"/src/*/*/*.cpp; do
  [ -f "$source" ] || continue
  name="$(basename "$source" .cpp)"
  case " main decoder_main options ${pipeline[*]} " in *" $name "*) continue ;; esac
  compile_jobs+=("$name ${name}_plain")
  plain_objects+=("${name}_plain")
done
# Two compilers at a time; any failed compile fails the build.
jobs="${FUZZ_BUILD_JOBS:-2}"
pids=()
failed=0
for job in "${compile_jobs[@]}"; do
  # shellcheck disable=SC2086
  compile $job &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then wait "${pids[0]}" || failed=1; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || { echo "build.sh: a library source did not compile" >&2; exit 1; }

link() {  # target, library objects...
  local target="$1"; shift
  local objects=()
  for name in "$@"; do objects+=("$out/obj/$name.o"); done
  "$CXX" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer \
    "$root/fuzz/$target.cpp" "${objects[@]}" -o "$out/$target" $opencv_libs $exiv2_libs -ljpeg -lpng -ltiff -lwebpdemux -lwebp -lz -ldl -ltbb -lpthread
}
link fuzz_options options &
first=$!
# The decoding program, beside the decode target that starts it; its faults end it on a signal.
"$CXX" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer-no-link "$root/src/program/decoder_main.cpp" \
  $(for name in "${plain_objects[@]}"; do echo "$out/obj/$name.o"; done) \
  $(for name in "${pipeline[@]}"; do echo "$out/obj/$name.o"; done) -o "$out/plumo-decode" \
  $opencv_libs $exiv2_libs -ljpeg -lpng -ltiff -lwebpdemux -lwebp -lz -ldl -ltbb -lpthread
wait "$first" || exit 1
link fuzz_options options &
first=$!
link fuzz_svd svd svd_reference_plain simd_path_plain
wait "$first" || exit 1
link fuzz_decode_enhance "${pipeline[@]}" "${plain_objects[@]}" &
first=$!
link fuzz_metadata "${metadata[@]}" sandbox process_clock_and_size_plain photo_format printable_text run_failure \
  heif_signature_plain image_codecs_plain image_encoding_plain png_parallel_encoder_plain png_rle_deflate_plain \
  page_storage_plain matrix_decoding_plain jpeg_codec_plain png_codec_plain codec_plugins_plain
wait "$first" || exit 1
"$CXX" -std=c++17 -O1 -Wall -Wextra $opencv_cflags $exiv2_cflags "$root/fuzz/make_seeds.cpp" \
  -o "$out/make_seeds" $opencv_libs $exiv2_libs
echo "fuzz targets built in $out"
