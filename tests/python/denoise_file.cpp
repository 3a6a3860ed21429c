// SPDX-License-Identifier: Apache-2.0
// plumo::denoise from C++ on one file, for the Python tests to compare with: reads a
// photograph as OpenCV does, writes the denoised pixels to a PNG file.
#include <plumo/plumo.hpp>

#include <cstdio>

#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT.png\n", argv[0]);
    return 2;
  }
  const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (photo.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  return cv::imwrite(argv[2], plumo::denoise(photo)) ? 0 : 1;
}
