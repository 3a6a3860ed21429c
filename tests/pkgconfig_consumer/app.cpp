// SPDX-License-Identifier: Apache-2.0
// Denoises a photograph with the installed library and tells the versions of the header and
// of the library it linked.
#include <plumo/plumo.hpp>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  const std::string header = std::to_string(PLUMO_VERSION_MAJOR) + "." + std::to_string(PLUMO_VERSION_MINOR) +
                             "." + std::to_string(PLUMO_VERSION_PATCH);
  if (header != plumo::version()) {
    std::printf("header %s, library %s\n", header.c_str(), plumo::version());
    return 1;
  }
  cv::Mat photo(48, 64, CV_8UC3);
  cv::randn(photo, cv::Scalar::all(128), cv::Scalar::all(20));
  const cv::Mat denoised = plumo::denoise(photo);
  if (denoised.size() != photo.size() || denoised.type() != CV_8UC3 || cv::norm(denoised, photo, cv::NORM_INF) == 0) {
    std::puts("not denoised");
    return 1;
  }
  std::printf("plumo %s denoised %dx%d\n", plumo::version(), denoised.cols, denoised.rows);
  return 0;
}
