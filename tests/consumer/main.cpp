// SPDX-License-Identifier: Apache-2.0
// Calls the installed library on a cv::Mat: only the public headers are reachable, and they
// suffice.
#include <plumo/plumo.hpp>

#include <cstdio>
#include <stdexcept>

#if __has_include("kmeans.hpp") || __has_include("tile_pipeline.hpp") || __has_include("svd.hpp")
#error "the library's internal headers must not be reachable from an installed plumo"
#endif

int main() {
  cv::Mat photo(48, 64, CV_8UC3);
  cv::randn(photo, cv::Scalar::all(128), cv::Scalar::all(20));
  // Noise of deviation 20 around 128 must come back with the same size and 8-bit three-channel
  // type.
  const cv::Mat denoised = plumo::denoise(photo);
  if (denoised.size() != photo.size() || denoised.type() != CV_8UC3) {
    std::puts("wrong size or type");
    return 1;
  }
  // A zero infinity norm means every pixel equals the input, so nothing was changed.
  if (cv::norm(denoised, photo, cv::NORM_INF) == 0) {
    std::puts("nothing was denoised");
    return 1;
  }
  try {
    // A one-channel image must be rejected with std::invalid_argument; returning normally fails
    // the test.
    plumo::denoise(cv::Mat(8, 8, CV_8UC1));
    std::puts("grey input accepted");
    return 1;
  } catch (const std::invalid_argument&) {
  }
  std::printf("denoised %dx%d\n", denoised.cols, denoised.rows);
  return 0;
}
