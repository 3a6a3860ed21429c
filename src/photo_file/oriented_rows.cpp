// SPDX-License-Identifier: Apache-2.0
#include "photo_file/oriented_rows.hpp"

#include <cstddef>
#include <cstring>

namespace plumo {

OrientedRowMatch::OrientedRowMatch(const cv::Mat& meant, int width, int height, bool hidden_colour_free)
    : meant_(meant), width_(width), hidden_colour_free_(hidden_colour_free && meant.channels() == 4) {
  if (meant.depth() != CV_8U || meant.empty()) return;
  if (width == meant.cols && height == meant.rows) orientations_ |= 0x0fu;  // 1 to 4 keep the size
  if (width == meant.rows && height == meant.cols) orientations_ |= 0xf0u;  // 5 to 8 transpose it
}

void OrientedRowMatch::take_row(int y, const unsigned char* row) {
  for (int orientation = 1; orientation <= 8 && orientations_ != 0; ++orientation) {
    const unsigned bit = 1u << (orientation - 1);
    if ((orientations_ & bit) != 0 && !row_of(orientation, y, row)) orientations_ &= ~bit;
  }
}

// Row y of the meant image turned as `orientation` says (flips about the vertical axis, both,
// the horizontal one; then the transposes as cv::transpose followed by the same flips), walked
// from its first pixel in `meant_` by a fixed step.
bool OrientedRowMatch::row_of(int orientation, int y, const unsigned char* row) const {
  const int rows = meant_.rows, cols = meant_.cols;
  const std::ptrdiff_t pixel = static_cast<std::ptrdiff_t>(meant_.elemSize());
  const std::ptrdiff_t line = static_cast<std::ptrdiff_t>(meant_.step[0]);
  int start_row = 0, start_col = 0;
  std::ptrdiff_t step = 0;
  switch (orientation) {
    case 1: start_row = y; step = pixel; break;
    case 2: start_row = y; start_col = cols - 1; step = -pixel; break;
    case 3: start_row = rows - 1 - y; start_col = cols - 1; step = -pixel; break;
    case 4: start_row = rows - 1 - y; step = pixel; break;
    case 5: start_col = y; step = line; break;
    case 6: start_row = rows - 1; start_col = y; step = -line; break;
    case 7: start_row = rows - 1; start_col = cols - 1 - y; step = -line; break;
    case 8: start_col = cols - 1 - y; step = line; break;
    default: return false;
  }
  const unsigned char* from = meant_.ptr<unsigned char>(start_row) + start_col * pixel;
  if (hidden_colour_free_) {
    for (int x = 0; x < width_; ++x, from += step, row += pixel) {
      if (from[3] != row[3] || (from[3] != 0 && std::memcmp(from, row, 3) != 0)) return false;
    }
    return true;
  }
  if (step == pixel) return std::memcmp(from, row, static_cast<std::size_t>(width_) * pixel) == 0;
  for (int x = 0; x < width_; ++x, from += step, row += pixel) {
    if (std::memcmp(from, row, static_cast<std::size_t>(pixel)) != 0) return false;
  }
  return true;
}

}  // namespace plumo
