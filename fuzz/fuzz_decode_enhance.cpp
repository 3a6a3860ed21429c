// SPDX-License-Identifier: Apache-2.0
// Fuzzes the road from an encoded image file to the denoiser: the bytes are decoded as the
// run driver reads a photograph (only in a format that it reads, told by its signature check), and small results go through denoise_tile (and the whole
// tiled enhancement when smaller still). Both must keep the image's size and type, leave
// their input alone, and agree with each other on an image that makes a single tile.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "denoiser/tile_pipeline.hpp"
#include "denoiser/tile_scheduler.hpp"
#include "photo_file/photo_format.hpp"

namespace {

// Bigger images are skipped, to keep one input fast.
constexpr int max_tile_side = 64;
constexpr int max_enhance_side = 48;

[[noreturn]] void fail(const char* what, const cv::Mat& image) {
  std::fprintf(stderr, "fuzz_decode_enhance: %s (%d x %d)\n", what, image.cols, image.rows);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // enhance_image prints its task count and progress lines; the fuzzer reports on stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!plumo::photo_format_is_read(plumo::photo_format_of(data, size))) return 0;
  cv::Mat image;
  try {
    const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<uint8_t*>(data));
    image = cv::imdecode(encoded, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    return 0;  // the decoder's own rejection, as for an unreadable file
  }
  if (image.empty()) return 0;
  if (image.type() != CV_8UC3) fail("the decoder gave an image that is not 8-bit BGR", image);
  if (image.rows > max_tile_side || image.cols > max_tile_side) return 0;

  const cv::Mat before = image.clone();
  cv::Mat out;
  plumo::denoise_tile(image, out, 10, 256, 2);
  if (out.size() != image.size() || out.type() != image.type())
    fail("denoise_tile changed the size or type", image);
  if (cv::norm(image, before, cv::NORM_INF) != 0) fail("denoise_tile wrote into its input", image);

  if (image.rows > max_enhance_side || image.cols > max_enhance_side) return 0;
  cv::Mat enhanced;
  plumo::enhance_image(enhanced, image);
  if (enhanced.size() != image.size() || enhanced.type() != image.type())
    fail("enhance_image changed the size or type", image);
  if (cv::norm(image, before, cv::NORM_INF) != 0) fail("enhance_image wrote into its input", image);
  // An image this small is one tile whose widened bounds are the whole image.
  if (cv::norm(enhanced, out, cv::NORM_INF) != 0)
    fail("enhance_image differs from denoise_tile on a single-tile image", image);
  return 0;
}
