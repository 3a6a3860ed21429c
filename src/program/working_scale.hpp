// SPDX-License-Identifier: Apache-2.0
// The denoiser works on the photograph halved, or at full size with -s; its result goes back
// to the photograph's own size.
#pragma once

#include <opencv2/core.hpp>

namespace plumo {

// The photograph halved (cv::resize by 0.5 and 0.5, INTER_LINEAR: each side times 0.5, a
// half rounding to the even neighbour: 101 gives 50, 103 gives 52), or at full size the
// photograph itself, sharing its pixels: nothing writes to the working image, and a copy of a
// large photograph costs more than its halving.
cv::Mat working_image(const cv::Mat& photograph, bool full_size);

// The result on the working image back at `photograph_size`. A halved result is doubled
// exactly (factors 2 and 2, INTER_LINEAR, the inverse of the halving, so that nothing shifts
// across the image), then given the photograph's size: where an odd side doubled is one pixel
// longer its last row or column is dropped, where it is one shorter the last is repeated (the
// value the scaler itself samples there). A full-size result is returned itself, sharing its
// pixels: the caller draws the caption on it and no longer needs the result.
cv::Mat photograph_sized_result(const cv::Mat& result, cv::Size photograph_size, bool full_size);

}  // namespace plumo
