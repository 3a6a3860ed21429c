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

// False when the file open at `fd`, of format `format`, certainly has no alpha channel: its
// header says so (JPEG, PNM, Radiance HDR never hold one). True where one may be present, so
// that only then the file is decoded a second time for it.
bool file_may_hold_alpha(int fd, PhotoFormat format);

// The alpha channel of the image file `bytes` (of format `format`) as 8 bits, converted from deeper samples
// exactly as the colour read converted `colour` (the file's pixels read as 8-bit BGR), one
// sample for each of `colour`'s pixels. Empty when the file has none, or when its samples are
// of a kind whose conversion the colour read does not show.
cv::Mat read_alpha_channel(const unsigned char* bytes, std::size_t size, PhotoFormat format,
                           const cv::Mat& colour);

// `colour` (8-bit BGR) with `alpha` as its fourth channel, opaque wherever `opaque` (8-bit,
// one channel, same size) is non-zero.
cv::Mat attach_alpha(const cv::Mat& colour, const cv::Mat& alpha, const cv::Mat& opaque);

}  // namespace plumo
