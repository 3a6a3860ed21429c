// SPDX-License-Identifier: Apache-2.0
// The few fields of the carried blocks that must follow the output: the EXIF payload's and the
// XMP packet's pixel size, and their orientation where the reader already turned the pixels.
// Each is set where it stands; every other byte of the block stays as the photograph held it.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// The EXIF payload (its TIFF structure) for an output of `size`; a field that cannot be set
// where it stands is named in `drops` as copied as it stands.
std::string exif_for_output(std::string payload, cv::Size size, bool mark_upright, std::vector<Drop>& drops);

// The XMP packet for an output of `size`, parsed or not; a property that is no plain number is
// named in `drops` as copied as it stands.
std::string xmp_for_output(std::string packet, cv::Size size, bool mark_upright, std::vector<Drop>& drops);

}  // namespace metadata_detail
}  // namespace plumo
