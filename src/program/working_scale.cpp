// SPDX-License-Identifier: Apache-2.0
#include "program/working_scale.hpp"

#include <algorithm>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "numerics/check.hpp"

namespace plumo {

// At full size the returned Mat shares the photograph's pixels. Otherwise each side is scaled by
// one half with OpenCV's rounding.
cv::Mat working_image(const cv::Mat& photograph, bool full_size) {
  if (full_size) return photograph;
  cv::Mat halved;
  cv::resize(photograph, halved, cv::Size(0, 0), 0.5, 0.5, cv::INTER_LINEAR);
  return halved;
}

cv::Mat photograph_sized_result(const cv::Mat& result, cv::Size photograph_size, bool full_size) {
  if (full_size) return result;
  cv::Mat doubled;
  cv::resize(result, doubled, cv::Size(0, 0), 2.0, 2.0, cv::INTER_LINEAR);
  // Rounding the halved side to even leaves the doubled one within a pixel of the photograph's.
  PLUMO_ASSERT(std::abs(doubled.cols - photograph_size.width) <= 1 &&
               std::abs(doubled.rows - photograph_size.height) <= 1);
  if (doubled.size() == photograph_size) return doubled;
  // An odd side of 5 halves to 2 or 3 and doubles to 4 or 6. The crop drops the extra column of 6,
  // and the border below adds a missing one to 4 by repeating the last column.
  const cv::Rect kept(0, 0, std::min(doubled.cols, photograph_size.width),
                      std::min(doubled.rows, photograph_size.height));
  cv::Mat sized;
  // BORDER_ISOLATED keeps the padding from reading pixels of the parent Mat outside the kept
  // rectangle.
  cv::copyMakeBorder(doubled(kept), sized, 0, photograph_size.height - kept.height, 0,
                     photograph_size.width - kept.width, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  return sized;
}

}  // namespace plumo
