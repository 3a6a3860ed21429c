// SPDX-License-Identifier: Apache-2.0
// The caption on the enhanced photograph, placed for the photograph as a viewer shows it.
#pragma once

#include <opencv2/core.hpp>

namespace plumo {

// Draws the caption onto `image` (the pixels as stored) so that it reads left to right at the
// bottom of the image as a viewer shows it after turning it by the EXIF orientation
// `orientation` (1 to 8; any other value is taken as 1). The image is turned to that view, the
// caption drawn at its place for the view's size, and the image turned back exactly; at 1 it
// is drawn on the image as it stands, with no turn.
void draw_caption(cv::Mat& image, const cv::Scalar& colour, int orientation);

}  // namespace plumo
