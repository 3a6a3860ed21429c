// SPDX-License-Identifier: Apache-2.0
// The last check before an output replaces anything: its encoded bytes give the pixels meant.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/metadata/photo_metadata.hpp"

namespace plumo {

// True when `encoded` decodes to `meant`: exactly, for a lossless encoding; the same size and
// channels for a lossy one (JPEG, lossy WebP). A reader that turns the pixels by the file's
// orientation tag (OpenCV's TIFF reader does) may give them turned as the tag says.
bool encoded_gives_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant);

// Adds `metadata` to `encoded`, the encoder's bytes of `image`, and checks the result: when
// the metadata broke the pixels, the encoder's own bytes are kept and the reason says so.
// Returns the reason lines, as PhotoMetadata::apply_to.
MetadataReport add_checked_metadata(const PhotoMetadata& metadata, std::vector<unsigned char>& encoded,
                                 const cv::Mat& image);

}  // namespace plumo
