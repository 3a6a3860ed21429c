// SPDX-License-Identifier: Apache-2.0
// The TIFF and WebP outputs' pixel checks, made by OpenCV's codecs plugin, which holds libtiff and
// libwebp: the run maps them only for such an output.
#include <cstdint>

#include "photo_file/codecs/codec_plugins.hpp"
#include "photo_file/output_pixel_checks.hpp"

namespace plumo {

namespace {

PixelCheck check_in_plugin(PixelCheckFunction OpencvCodecs::*check, const std::vector<unsigned char>& encoded,
                           const cv::Mat& meant, bool lossy, std::string& why) {
  if (meant.depth() != CV_8U || (meant.channels() != 3 && meant.channels() != 4)) return PixelCheck::not_taken;
  std::string error;
  const OpencvCodecs* codecs = opencv_codecs(opencv_default_pixel_limit, error);
  if (codecs == nullptr) return PixelCheck::not_taken;  // the whole decode, through the same plugin, says why
  const MeantPixels pixels{meant.ptr<unsigned char>(0), meant.step[0], meant.cols, meant.rows, meant.channels()};
  return (codecs->*check)(encoded.data(), encoded.size(), &pixels, lossy, &why);
}

}  // namespace

PixelCheck check_tiff_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, std::string& why) {
  return check_in_plugin(&OpencvCodecs::check_tiff_pixels, encoded, meant, false, why);
}

PixelCheck check_webp_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, bool lossy,
                             std::string& why) {
  return check_in_plugin(&OpencvCodecs::check_webp_pixels, encoded, meant, lossy, why);
}

}  // namespace plumo
