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

// `stored` as a viewer shows it for EXIF orientation 2 to 8, into `view`: 2 mirrored left to
// right, 3 turned half round, 4 mirrored top to bottom, 5 transposed, 6 a quarter turn
// clockwise, 7 transposed and turned half round, 8 a quarter turn counter-clockwise. A `view`
// of the turned size and type is written in place.
void turn_to_displayed(const cv::Mat& stored, cv::Mat& view, int orientation) {
  switch (orientation) {
    case 2: cv::flip(stored, view, 1); break;
    case 3: cv::flip(stored, view, -1); break;
    case 4: cv::flip(stored, view, 0); break;
    case 5: cv::transpose(stored, view); break;
    case 6: cv::rotate(stored, view, cv::ROTATE_90_CLOCKWISE); break;
    case 7:
      cv::transpose(stored, view);
      cv::flip(view, view, -1);
      break;
    case 8: cv::rotate(stored, view, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: stored.copyTo(view); break;
  }
}

// The inverse of turn_to_displayed: the mirrors, the half turn and the two transposes undo
// themselves, the quarter turns each other.
void turn_to_stored(const cv::Mat& view, cv::Mat& stored, int orientation) {
  const int inverse = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
  turn_to_displayed(view, stored, inverse);
}

}  // namespace

void draw_caption(cv::Mat& image, const cv::Scalar& colour, int orientation) {
  if (orientation < 2 || orientation > 8) {
    draw_upright(image, colour);
    return;
  }
  // The turn back goes into the image's own pixels: one image more at most, allocated once.
  cv::Mat view;
  turn_to_displayed(image, view, orientation);
  draw_upright(view, colour);
  turn_to_stored(view, image, orientation);
}

}  // namespace plumo
