// SPDX-License-Identifier: Apache-2.0
// A decoded image compared with the image meant one row at a time, as upright or turned in any
// of the eight ways an orientation tag can ask for, without a second image of its size.
#pragma once

#include <opencv2/core.hpp>

namespace plumo {

class OrientedRowMatch {
 public:
  // `meant` (kept by reference, any 8-bit type) against a decoded image of `width` x `height`
  // pixels with meant's channels, in meant's channel order. With `hidden_colour_free`, a
  // four-channel pixel whose alpha is 0 in both matches whatever its colour: an encoder that
  // keeps only what shows (lossless WebP) may store any colour there.
  OrientedRowMatch(const cv::Mat& meant, int width, int height, bool hidden_colour_free = false);

  // Row `y` of the decoded image, rows taken in order from the first: drops every orientation
  // whose row differs. Rows after the last orientation is dropped cost nothing.
  void take_row(int y, const unsigned char* row);

  // True while some orientation has given every row taken so far (before any: some orientation
  // has the decoded size).
  bool matches() const { return orientations_ != 0; }

 private:
  bool row_of(int orientation, int y, const unsigned char* row) const;

  const cv::Mat& meant_;
  int width_;
  bool hidden_colour_free_;
  unsigned orientations_ = 0;  // bit o - 1 for orientation o still matching
};

}  // namespace plumo
