// SPDX-License-Identifier: Apache-2.0
// A JPEG's own segments: the walk that sorts its metadata by block, and the JFIF density.
#pragma once

#include <cstddef>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// Walks the markers up to the first scan, reading only the segments that hold metadata.
bool sort_jpeg(const unsigned char* data, size_t size, SortedInput& sorted);

// True when every segment before the first scan is coding data (tables, frame, restart
// interval) or a JFIF header: no block to read, so the sorting can be done without the
// metadata library's child. False for anything else, or where the walk cannot tell.
bool jpeg_holds_only_coding_segments(const unsigned char* data, size_t size);

// The JFIF segment that a JPEG encoder writes first: its units and densities.
void set_jfif_density(Bytes& jpeg, const Resolution& r);

}  // namespace metadata_detail
}  // namespace plumo
