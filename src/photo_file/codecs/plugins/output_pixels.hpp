// SPDX-License-Identifier: Apache-2.0
// The checks of a TIFF's and a WebP's pixels inside OpenCV's codecs plugin, through the libtiff
// and libwebp that wrote them; the program calls them as check_tiff_pixels and check_webp_pixels
// (photo_file/output_pixel_checks.hpp), whose contract they keep.
#pragma once

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

#include "photo_file/codecs/codec_plugin_interface.hpp"

namespace plumo {

PixelCheck tiff_output_pixels(const unsigned char* bytes, std::size_t size, const cv::Mat& meant, std::string& why);
PixelCheck webp_output_pixels(const unsigned char* bytes, std::size_t size, const cv::Mat& meant, bool lossy,
                              std::string& why);

}  // namespace plumo
