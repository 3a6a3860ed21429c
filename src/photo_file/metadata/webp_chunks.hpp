// SPDX-License-Identifier: Apache-2.0
// A WebP's own chunks: the repair of the ICC profile chunk that the metadata library mistags.
#pragma once

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// Exiv2 0.27 writes a WebP's ICC profile chunk under the tag "VP8X" (the header chunk's tag)
// instead of "ICCP", which libwebp's demuxer refuses. Give the chunk its tag.
void tag_webp_icc_profile(Bytes& webp);

// The bytes of a WebP's first EXIF chunk as they stand, or nothing when it has none.
Bytes webp_exif_chunk(const unsigned char* data, size_t size);

}  // namespace metadata_detail
}  // namespace plumo
