// SPDX-License-Identifier: Apache-2.0
// A PNG's own chunks: the walk that sorts its metadata by block, the pHYs chunk, and the
// naming of the iCCP chunk that the metadata library leaves without a name.
#pragma once

#include <cstddef>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// Walks the chunks, reading only those that hold metadata; the pixel data is skipped.
bool sort_png(const unsigned char* data, size_t size, SortedInput& sorted);

// True when every chunk up to IEND is one of the pixels' own (header, palette, transparency,
// data, colour description, background) or a pHYs of its size: no block to read, so the
// sorting can be done without the metadata library's child. False for anything else, or where
// the walk cannot tell.
bool png_holds_only_image_chunks(const unsigned char* data, size_t size);

// A pHYs chunk right after the header chunk, in place of any there was.
void set_png_physical_size(Bytes& png, const Resolution& r);

// Exiv2 0.27 writes a PNG's iCCP chunk with an empty profile name, which PNG forbids and libpng
// rejects ("bad keyword"), dropping the profile. Give the chunk a name.
void name_png_icc_profile(Bytes& png);

}  // namespace metadata_detail
}  // namespace plumo
