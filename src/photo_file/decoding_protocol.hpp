// SPDX-License-Identifier: Apache-2.0
// What the decoding process and the run say to each other: the descriptors it is given, its
// exit statuses, and the layout of the memory file in which the pixels come back.
#pragma once

#include <cstdint>

namespace plumo {

// The decoding process finds the photograph's bytes (a sealed memory file) at descriptor 3 and
// writes its result into the empty memory file at descriptor 4; standard output and error go
// to a pipe that the run reads, so that nothing a decoder prints reaches the terminal as is.
constexpr int decoder_photograph_fd = 3;
constexpr int decoder_result_fd = 4;

enum DecoderExit : int {
  decoder_decoded = 0,
  decoder_undecodable = 10,      // the decoder gave no pixels: a damaged or unsupported file
  decoder_jpeg_ends_early = 11,  // a JPEG whose data runs out inside its scans
  decoder_out_of_memory = 12,    // its address space ran out
  decoder_bad_request = 13,      // called with other arguments than the run gives
};

// The result file: this header at offset 0, the colour (8-bit BGR, rows without gaps) at
// `colour_offset`, the alpha (8 bits, one per pixel) at `alpha_offset` when present, and the
// metadata blocks the container handed over (EXIF from its TIFF header on, XMP, ICC profile),
// one after the other from `metadata_offset`. Offsets are multiples of the page size, so that
// each part is mapped or read on its own; the run checks every size against the file's.
struct DecodedHeader {
  char magic[8];  // "plumodec"
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t has_alpha;
  // Set when the container held metadata blocks that the decoder did not write: over
  // `decoded_metadata_most_bytes`, or beyond the result file's limit.
  std::uint32_t metadata_left_out;
  std::uint64_t colour_offset;
  std::uint64_t alpha_offset;
  std::uint64_t metadata_offset;  // 0 when there are no blocks
  std::uint64_t exif_size;
  std::uint64_t xmp_size;
  std::uint64_t icc_size;
};

// The most metadata one result carries: what the metadata layer keeps of one file.
constexpr std::uint64_t decoded_metadata_most_bytes = std::uint64_t(256) << 20;

constexpr char decoded_magic[8] = {'p', 'l', 'u', 'm', 'o', 'd', 'e', 'c'};

// The arguments after the program's name: "colour" or "colour+alpha", then the largest pixel
// count, the address space it may grow by, its processor seconds and the largest result file.
constexpr int decoder_argument_count = 6;  // the last: the run's process id

}  // namespace plumo
