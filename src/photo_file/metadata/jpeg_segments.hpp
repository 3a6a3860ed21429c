// SPDX-License-Identifier: Apache-2.0
// A JPEG's own segments: the walk that sorts its metadata by block, and the JFIF density.
#pragma once

#include <cstddef>
#include <functional>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// One marker segment: its marker byte and its payload (after the two length bytes).
struct JpegSegment {
  unsigned char marker;
  const unsigned char* payload;
  size_t size;
};

// Calls `visit` for each marker segment from the start of the image up to its first scan, in
// order; every length is checked against the bytes, and a cut or malformed segment ends the
// walk. False when the bytes do not start as a JPEG.
bool for_each_jpeg_segment(const unsigned char* data, size_t size,
                           const std::function<void(const JpegSegment&)>& visit);

// The block a metadata segment holds, or -1 (an XMP extension segment belongs to none).
int jpeg_segment_block(const JpegSegment& segment);

// Walks the markers up to the first scan: the segments that hold metadata sorted by block, the
// first EXIF payload, and the segments that a JPEG output copies as they stand (every APPn
// and COM segment but the JFIF, which the encoder writes anew, and an Adobe segment whose
// colour transform is not the output's YCbCr).
bool sort_jpeg(const unsigned char* data, size_t size, SortedInput& sorted);

// True when every segment before the first scan is coding data (tables, frame, restart
// interval) or a JFIF header: no block to read, so the sorting can be done without the
// metadata library's child. False for anything else, or where the walk cannot tell.
bool jpeg_holds_only_coding_segments(const unsigned char* data, size_t size);
// `segments` (marker segments one after the other, as `SortedInput::jpeg_copied` holds them)
// without those of `block`; an XMP packet's extension segments go with its main one.
Bytes without_block_segments(const Bytes& segments, int block);

// `segments` without a multi-picture index (APP2 "MPF"), whose offsets point at images after
// the first image's end.
Bytes without_multi_picture_index(const Bytes& segments);

// The JFIF segment that a JPEG encoder writes first: its units and densities.
void set_jfif_density(Bytes& jpeg, const Resolution& r);

}  // namespace metadata_detail
}  // namespace plumo
