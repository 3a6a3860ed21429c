// SPDX-License-Identifier: Apache-2.0
// A WebP's own chunks: the extended form that carries the metadata blocks onto an output, and
// the EXIF payload of an input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// The most a RIFF file holds: its size field counts the bytes after the first eight.
constexpr size_t most_riff_bytes = 0xfffffff6u;

// Makes `webp`, a whole still WebP as the encoder wrote it (a VP8 or VP8L chunk, or VP8X with
// ALPH and VP8), the extended form with the blocks: VP8X first with its flags and the canvas
// size of the bitstream, the profile as ICCP before the image, the EXIF payload as EXIF and
// the XMP packet as "XMP " after it, each as given. Returns the blocks that could not go in,
// with why (WebP stores no IPTC and no comment); `webp` is left as it was when no block went
// in. `most_file_bytes` is the limit of the whole file.
std::vector<Drop> put_webp_metadata(Bytes& webp, const CarriedBlocks& blocks,
                                    size_t most_file_bytes = most_riff_bytes);

// The payload of a WebP's first EXIF chunk, without the "Exif\0\0" that some writers put
// first; empty when there is none or the chunks do not walk to it.
std::string webp_exif_payload(const unsigned char* data, size_t size);

}  // namespace metadata_detail
}  // namespace plumo
