// SPDX-License-Identifier: Apache-2.0
// An EXIF block as it travels: the TIFF structure that holds it ("II*\0" or "MM\0*" first),
// kept byte for byte with its maker notes and thumbnail. The few fields that must follow the
// output are edited where they stand; nothing is re-encoded, nothing moves.
#pragma once

#include <string>
#include <vector>

namespace plumo {
namespace metadata_detail {

// True when `payload` opens with a TIFF header whose first directory lies within its bytes.
bool exif_payload_walks(const std::string& payload);

// The first directory's Orientation (1 to 8); 0 when it is absent or holds anything else.
int exif_orientation(const std::string& payload);

// Sets the pixel-size fields that are there to `width` x `height`: PixelXDimension and
// PixelYDimension in the EXIF directory, ImageWidth and ImageLength in the first directory. A
// one-value SHORT field takes a value above 65535 by becoming a LONG in its own entry. Returns
// the names of the fields that could not be set where they stand (a field of another type or
// count, or one whose entry lies outside the payload), empty when all were.
std::vector<std::string> set_exif_pixel_size(std::string& payload, unsigned width, unsigned height);

// Sets a present Orientation to 1 (upright) where it stands; false when there is one that
// cannot be set so.
bool set_exif_upright(std::string& payload);

}  // namespace metadata_detail
}  // namespace plumo
