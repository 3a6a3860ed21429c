// SPDX-License-Identifier: Apache-2.0
// The PNG file that encode_png writes for a large 8-bit image (grey, BGR or BGRA), made on
// every core: the rows filtered side by side, their compression by rle_deflate_rows, the
// IDAT chunks of 8192 bytes that libpng writes, each with its checksum.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace plumo {

// False, touching nothing, where it does not apply: another depth or layout, an image of
// under a megabyte (for which libpng also narrows zlib's window), a zlib other than the one
// whose stream it makes. The caller then encodes through libpng.
bool encode_png_in_parallel(const cv::Mat& image, std::vector<unsigned char>& encoded);

}  // namespace plumo
