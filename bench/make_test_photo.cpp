// SPDX-License-Identifier: Apache-2.0
// Writes a synthetic noisy photograph of a given size: smooth shading, a few flat shapes with
// sharp edges, and Gaussian noise. The seed is fixed, so the same size gives the same file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Builds a width x height 8-bit BGR image in three passes: a linear gradient, 40 filled shapes
// placed by a cv::RNG with a fixed seed, then Gaussian noise added with saturation. main checks
// the arguments and writes the result with cv::imwrite, which picks the format from the output
// file's extension.
constexpr uint64_t seed = 20260101;
constexpr double noise_sigma = 15.0;

cv::Mat make_photo(int width, int height) {
  cv::RNG rng(seed);
  cv::Mat photo(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    cv::Vec3b* row = photo.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      // Each channel is a linear ramp, with integer division flooring the result: blue runs from
      // 40 toward 190 across the width, so x = 50 of width 100 gives 40 + 7500 / 100 = 115.
      row[x] = cv::Vec3b(static_cast<uchar>(40 + 150 * x / width),
                         static_cast<uchar>(60 + 120 * y / height),
                         static_cast<uchar>(200 - 120 * (x + y) / (width + height)));
    }
  }
  const int shapes = 40;
  // Kept at least 1 so that rng.uniform(1, reach + 1) still has a value to draw when the shorter
  // side is under 6 pixels.
  const int reach = std::max(1, std::min(width, height) / 6);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    if (i % 2 == 0) {
      cv::circle(photo, centre, rng.uniform(1, reach + 1), colour, cv::FILLED, cv::LINE_AA);
    } else {
      const cv::Point corner(centre.x + rng.uniform(1, reach + 1), centre.y + rng.uniform(1, reach + 1));
      cv::rectangle(photo, centre, corner, colour, cv::FILLED);
    }
  }
  // Signed 16-bit noise, so that it can darken as well as brighten; cv::add with output type
  // CV_8UC3 clamps each sum to 0..255.
  cv::Mat noise(height, width, CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, noise_sigma);
  cv::Mat noisy;
  cv::add(photo, noise, noisy, cv::noArray(), CV_8UC3);
  return noisy;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <output image> <width> <height>\n", argv[0]);
    return 1;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if (width <= 0 || height <= 0) {
    std::fprintf(stderr, "width and height must be positive\n");
    return 1;
  }
  if (!cv::imwrite(argv[1], make_photo(width, height))) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
