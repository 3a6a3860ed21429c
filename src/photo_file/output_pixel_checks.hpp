// SPDX-License-Identifier: Apache-2.0
// The output's pixels decoded for their check without a second image of the photograph's size:
// a PNG and a TIFF one row at a time, a WebP straight into one buffer of its own.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace plumo {

enum class PixelCheck {
  pixels_meant,
  other_pixels,
  failed,     // the bytes could not be decoded (`why` says why when it is known)
  not_taken,  // a layout this reader leaves to the whole decode (never one plumo writes)
};

// `encoded`, of the format each name says, decoded with the channels of `meant` (8-bit BGR or
// BGRA) and compared exactly with it, upright or turned as an orientation tag may ask: what
// the whole decode through the codecs gives. A file declaring more pixels than `meant` has
// fails, as the codecs refuse it at that limit. Lossy WebP: its size and channels only.
PixelCheck check_png_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, std::string& why);
PixelCheck check_tiff_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, std::string& why);
PixelCheck check_webp_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, bool lossy,
                             std::string& why);

}  // namespace plumo
