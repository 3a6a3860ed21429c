// SPDX-License-Identifier: Apache-2.0
// The output's pixels decoded for their check without a second image of the photograph's size:
// a PNG and a TIFF one row at a time, a WebP straight into one buffer of its own. A PNG is read
// here by libpng; a TIFF and a WebP by their libraries in OpenCV's codecs plugin, loaded for them
// (not_taken when it cannot be, so that the whole decode gives the reason).
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/codecs/codec_plugin_interface.hpp"  // PixelCheck

namespace plumo {

// `encoded`, of the format each name says, decoded with the channels of `meant` (8-bit BGR or
// BGRA) and compared exactly with it, upright or turned as an orientation tag may ask: what
// the whole decode through the codecs gives. A file declaring more pixels than `meant` has
// fails, as the codecs refuse it at that limit. Lossy WebP: its size and channels only.
PixelCheck check_png_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, std::string& why);
PixelCheck check_tiff_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, std::string& why);
PixelCheck check_webp_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, bool lossy,
                             std::string& why);

}  // namespace plumo
