// SPDX-License-Identifier: Apache-2.0
// The photograph's transparency, carried beside the colour that is denoised.
#pragma once

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

#include "photo_file/photo_format.hpp"

namespace plumo {

// True when the format that `path`'s extension names stores an alpha channel (PNG, TIFF,
// WebP), as the encoder is chosen from the extension, letter case aside.
bool format_stores_alpha(const std::string& path);

// False when the file open at `fd`, of format `format`, gives no alpha channel: its header
// says so (JPEG, PNM, Radiance HDR never hold one), or its reader never gives one that is kept.
// True where one may be present, so that only then its decoding is asked for alpha, in the
// same decoding as the colour.
bool file_may_hold_alpha(int fd, PhotoFormat format);

// `colour` (8-bit BGR) with `alpha` as its fourth channel, opaque wherever `opaque` (8-bit,
// one channel, same size) is non-zero.
cv::Mat attach_alpha(const cv::Mat& colour, const cv::Mat& alpha, const cv::Mat& opaque);

}  // namespace plumo
