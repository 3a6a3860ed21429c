// SPDX-License-Identifier: Apache-2.0
#include "program/caption.hpp"

#include <opencv2/imgproc.hpp>

namespace plumo {

namespace {

constexpr const char* caption = "www.plumo.photo";

// The caption at its place for an image of this size, drawn on it as it stands.
void draw_upright(cv::Mat& image, const cv::Scalar& colour) {
  const cv::Point origin(image.cols / 2 - 100, image.rows - 50);
  cv::putText(image, caption, origin, cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, colour, 2, cv::LINE_AA,
              false);
}

// The stored pixels as a viewer shows them for EXIF orientation 2 to 8: 2 mirrored left to
// right, 3 turned half round, 4 mirrored top to bottom, 5 transposed, 6 a quarter turn
// clockwise, 7 transposed and turned half round, 8 a quarter turn counter-clockwise.
cv::Mat displayed_from_stored(const cv::Mat& stored, int orientation) {
  cv::Mat view;
  switch (orientation) {
    case 2: cv::flip(stored, view, 1); break;
    case 3: cv::flip(stored, view, -1); break;
    case 4: cv::flip(stored, view, 0); break;
    case 5: cv::transpose(stored, view); break;
    case 6: cv::rotate(stored, view, cv::ROTATE_90_CLOCKWISE); break;
    case 7: {
      cv::Mat transposed;
      cv::transpose(stored, transposed);
      cv::flip(transposed, view, -1);
      break;
    }
    case 8: cv::rotate(stored, view, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: view = stored.clone(); break;
  }
  return view;
}

// The inverse of displayed_from_stored: the mirrors, the half turn and the two transposes undo
// themselves, the quarter turns each other.
cv::Mat stored_from_displayed(const cv::Mat& view, int orientation) {
  if (orientation == 6) return displayed_from_stored(view, 8);
  if (orientation == 8) return displayed_from_stored(view, 6);
  return displayed_from_stored(view, orientation);
}

}  // namespace

void draw_caption(cv::Mat& image, const cv::Scalar& colour, int orientation) {
  if (orientation < 2 || orientation > 8) {
    draw_upright(image, colour);
    return;
  }
  // Two images at most at any time: the stored one is let go once its view exists.
  cv::Mat view = displayed_from_stored(image, orientation);
  image.release();
  draw_upright(view, colour);
  image = stored_from_displayed(view, orientation);
}

}  // namespace plumo
