// SPDX-License-Identifier: Apache-2.0
// Fuzzes the road from an encoded image file to the denoiser: the bytes are decoded as the
// run reads a photograph, in the decoding process (plumo-decode, built beside this target with
// the sanitizers: a fault of a decoder ends that process on a signal, which is a finding here),
// only in a format that it reads, and small results go through denoise_tile (and the whole
// tiled enhancement when smaller still). Both must keep the image's size and type, leave
// their input alone, and agree with each other on an image that makes a single tile.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "denoiser/tile_pipeline.hpp"
#include "denoiser/tile_scheduler.hpp"
#include "photo_file/declared_size.hpp"
#include "photo_file/decoding_process.hpp"
#include "photo_file/photo_format.hpp"
#include "photo_file/photograph_bytes.hpp"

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
  const plumo::PhotographBytes bytes = plumo::PhotographBytes::copy_of(data, size);
  plumo::DecodeRequest request;
  request.max_pixels = std::uint64_t(1) << 20;
  request.declared = plumo::declared_size_of(bytes.data(), bytes.size(), plumo::photo_format_of(data, size));
  const plumo::DecodedPhotograph decoded = plumo::decode_in_own_process(bytes, request);
  if (decoded.outcome == plumo::DecodedPhotograph::Outcome::beyond_limits &&
      decoded.why.compare(0, 12, "it ended on ") == 0) {
    std::fprintf(stderr, "fuzz_decode_enhance: the decoding process %s\n", decoded.why.c_str());
    for (const std::string& line : decoded.messages) std::fprintf(stderr, "%s\n", line.c_str());
    std::abort();
  }
  if (decoded.outcome != plumo::DecodedPhotograph::Outcome::decoded) return 0;
  cv::Mat image = decoded.colour.clone();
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
