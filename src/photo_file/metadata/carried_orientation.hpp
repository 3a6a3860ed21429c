// SPDX-License-Identifier: Apache-2.0
// The orientation that the carried blocks give an output: the one a viewer turns it by.
#pragma once

#include <string>

namespace plumo {
namespace metadata_detail {

// In the metadata child: the orientation (1 to 8) in `exif` (a block as read, a TIFF
// structure) or, when it holds none, in the parsed XMP packet `xmp` (tiff:Orientation); 0 when
// neither holds a valid one. Never throws.
int carried_orientation(const std::string& exif, const std::string& xmp);

}  // namespace metadata_detail
}  // namespace plumo
