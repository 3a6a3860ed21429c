// SPDX-License-Identifier: Apache-2.0
// The WebP output's check through libwebp. Its decoder gives no rows one at a time: a lossless
// image is decoded whole (libwebp holds the whole image itself while it decodes one), straight
// into one buffer of the output's channels; a lossy one, whose pixels are not compared, is
// decoded through libwebp's scaler into a few pixels, which reads all its data.
#include "photo_file/codecs/plugins/output_pixels.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include <webp/decode.h>

#include "photo_file/oriented_rows.hpp"

namespace plumo {

namespace {

PixelCheck failure(VP8StatusCode status, std::string& why) {
  if (status == VP8_STATUS_OUT_OF_MEMORY) why = "out of memory";
  return PixelCheck::failed;
}

}  // namespace

PixelCheck webp_output_pixels(const unsigned char* bytes, std::size_t size, const cv::Mat& meant, bool lossy,
                              std::string& why) try {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return PixelCheck::not_taken;
  VP8StatusCode status = WebPGetFeatures(bytes, size, &config.input);
  if (status != VP8_STATUS_OK) return failure(status, why);
  const int width = config.input.width, height = config.input.height;
  if (std::uint64_t(width) * std::uint64_t(height) > static_cast<std::uint64_t>(meant.total())) {
    return PixelCheck::failed;
  }
  // The codecs give BGRA only for a file with alpha, as OpenCV's reader does.
  const bool four = meant.channels() == 4 && config.input.has_alpha;
  const bool same_channels = meant.channels() == (four ? 4 : 3);
  config.output.colorspace = four ? MODE_BGRA : MODE_BGR;
  cv::Mat decoded;
  if (lossy) {
    config.options.use_scaling = 1;
    config.options.scaled_width = std::min(width, 16);
    config.options.scaled_height = std::min(height, 16);
  } else {
    decoded.create(height, width, four ? CV_8UC4 : CV_8UC3);
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = decoded.data;
    config.output.u.RGBA.stride = static_cast<int>(decoded.step[0]);
    config.output.u.RGBA.size = decoded.total() * decoded.elemSize();
  }
  status = WebPDecode(bytes, size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return failure(status, why);
  if (!same_channels) return PixelCheck::other_pixels;
  // Lossless WebP keeps the colour only where it shows: under alpha 0 it stores what compresses.
  OrientedRowMatch match(meant, width, height, four);
  if (lossy) return match.matches() ? PixelCheck::pixels_meant : PixelCheck::other_pixels;
  for (int y = 0; y < height && match.matches(); ++y) match.take_row(y, decoded.ptr<unsigned char>(y));
  return match.matches() ? PixelCheck::pixels_meant : PixelCheck::other_pixels;
} catch (const std::bad_alloc&) {
  why = "out of memory";
  return PixelCheck::failed;
} catch (const cv::Exception& error) {
  if (error.code != cv::Error::StsNoMem) throw;
  why = "out of memory";
  return PixelCheck::failed;
}

}  // namespace plumo
