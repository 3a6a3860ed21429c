// SPDX-License-Identifier: Apache-2.0
// The library's public entries: the program's tile step, with nothing printed, on a cv::Mat
// or on a plain buffer of pixels.
#include <plumo/plumo.hpp>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "denoiser/tile_scheduler.hpp"

#define PLUMO_STRINGIFY_(x) #x
#define PLUMO_STRINGIFY(x) PLUMO_STRINGIFY_(x)

namespace plumo {

const char* version() {
  return PLUMO_STRINGIFY(PLUMO_VERSION_MAJOR) "." PLUMO_STRINGIFY(PLUMO_VERSION_MINOR) "." PLUMO_STRINGIFY(
      PLUMO_VERSION_PATCH);
}

Cancelled::Cancelled() : std::runtime_error("plumo::denoise: cancelled") {}

int channels(ChannelOrder order) {
  switch (order) {
    case ChannelOrder::grey: return 1;
    case ChannelOrder::bgr:
    case ChannelOrder::rgb: return 3;
    case ChannelOrder::bgra:
    case ChannelOrder::rgba: return 4;
  }
  throw std::invalid_argument("plumo: unknown channel order " + std::to_string(static_cast<int>(order)));
}

namespace {

// The tile step on a BGR photograph, on at most options.threads worker threads. An arena of
// more threads than the process may use would be refused by oneTBB: that is no limit.
cv::Mat denoise_bgr(const cv::Mat& photo, const DenoiseOptions& options) {
  if (options.threads < 0) {
    throw std::invalid_argument("plumo::denoise: threads must be 0 (every core) or a positive number, got " +
                                std::to_string(options.threads));
  }
  TileControl control;
  control.cancel = options.cancel;
  control.progress = options.progress;
  TileParameters parameters;
  parameters.print_progress = false;
  parameters.control = &control;
  cv::Mat denoised;
  const auto run = [&] { enhance_image(denoised, photo, parameters); };
  if (options.threads == 0 || options.threads >= tbb::info::default_concurrency()) {
    run();
  } else {
    tbb::task_arena arena(options.threads);
    arena.execute(run);
  }
  return denoised;
}

}  // namespace

cv::Mat denoise(const cv::Mat& photo, const DenoiseOptions& options) {
  if (photo.empty()) {
    throw std::invalid_argument("plumo::denoise: the photograph is empty");
  }
  const std::string expected = "plumo::denoise: expected an 8-bit 3-channel BGR photograph (CV_8UC3), got ";
  if (photo.dims != 2) {
    throw std::invalid_argument(expected + "a " + std::to_string(photo.dims) + "-dimensional array");
  }
  if (photo.type() != CV_8UC3) {
    throw std::invalid_argument(expected + cv::typeToString(photo.type()));
  }
  return denoise_bgr(photo, options);
}

cv::Mat denoise(const cv::Mat& photo) { return denoise(photo, DenoiseOptions{}); }

void denoise(const std::uint8_t* pixels, int width, int height, std::size_t stride, ChannelOrder order,
             std::uint8_t* output, std::size_t output_stride, const DenoiseOptions& options) {
  const int bytes_per_pixel = channels(order);
  if (pixels == nullptr || output == nullptr) {
    throw std::invalid_argument("plumo::denoise: null pixel pointer");
  }
  if (width < 1 || height < 1) {
    throw std::invalid_argument("plumo::denoise: the photograph is empty (" + std::to_string(width) + " x " +
                                std::to_string(height) + ")");
  }
  if (width > std::numeric_limits<int>::max() / 4) {
    throw std::invalid_argument("plumo::denoise: the photograph is too wide (" + std::to_string(width) + ")");
  }
  const std::size_t row_bytes = static_cast<std::size_t>(width) * bytes_per_pixel;
  if (stride < row_bytes || output_stride < row_bytes) {
    throw std::invalid_argument("plumo::denoise: a row stride (" + std::to_string(stride) + ", " +
                                std::to_string(output_stride) + ") is shorter than a row (" +
                                std::to_string(row_bytes) + " bytes)");
  }
  // Headers on the caller's memory; OpenCV's conversions only read `in`.
  const cv::Mat in(height, width, CV_8UC(bytes_per_pixel), const_cast<std::uint8_t*>(pixels), stride);
  cv::Mat bgr;
  switch (order) {
    case ChannelOrder::grey: cv::cvtColor(in, bgr, cv::COLOR_GRAY2BGR); break;
    case ChannelOrder::bgr: bgr = in; break;
    case ChannelOrder::rgb: cv::cvtColor(in, bgr, cv::COLOR_RGB2BGR); break;
    case ChannelOrder::bgra: cv::cvtColor(in, bgr, cv::COLOR_BGRA2BGR); break;
    case ChannelOrder::rgba: cv::cvtColor(in, bgr, cv::COLOR_RGBA2BGR); break;
  }
  const cv::Mat denoised = denoise_bgr(bgr, options);
  // Only now is the output written: in place, the input was read to its end before.
  cv::Mat out(height, width, CV_8UC(bytes_per_pixel), output, output_stride);
  switch (order) {
    case ChannelOrder::grey: cv::cvtColor(denoised, out, cv::COLOR_BGR2GRAY); break;
    case ChannelOrder::bgr: denoised.copyTo(out); break;
    case ChannelOrder::rgb: cv::cvtColor(denoised, out, cv::COLOR_BGR2RGB); break;
    case ChannelOrder::bgra:
    case ChannelOrder::rgba: {
      // The colour channels from the result, the fourth from the input, row by row: `out`
      // may be `in`, whose fourth channel then simply stays.
      const int blue = order == ChannelOrder::bgra ? 0 : 2;
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* source = denoised.ptr<std::uint8_t>(y);
        const std::uint8_t* alpha = pixels + static_cast<std::size_t>(y) * stride;
        std::uint8_t* target = output + static_cast<std::size_t>(y) * output_stride;
        for (int x = 0; x < width; ++x) {
          target[4 * x + blue] = source[3 * x + 0];
          target[4 * x + 1] = source[3 * x + 1];
          target[4 * x + 2 - blue] = source[3 * x + 2];
          target[4 * x + 3] = alpha[4 * x + 3];
        }
      }
      break;
    }
  }
}

}  // namespace plumo
