// SPDX-License-Identifier: Apache-2.0
// The metadata segments of a JPEG output, written by this program's own code: a JPEG input's
// segments copied as they stand (as `jpegtran -copy all` does), or segments made from the
// blocks of another container.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// Puts the metadata of `source` into `jpeg`, an encoder's output whose pixels are `size`,
// right after its own JFIF segment (or its start marker when it has none). From a JPEG input,
// its segments in their order, a JFXX extension first; each EXIF payload has its pixel size
// set where it stands, and every other byte is the input's. From another input, an EXIF, XMP,
// IPTC (in a Photoshop resource block), ICC profile (in chunks) and comment segment each.
// Returns the reason line's entries: what is not on the output, or on it but not wholly
// understood or not updated.
std::vector<Drop> put_jpeg_metadata(Bytes& jpeg, cv::Size size, const CarriedBlocks& source);

}  // namespace metadata_detail
}  // namespace plumo
