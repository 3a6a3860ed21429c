// SPDX-License-Identifier: Apache-2.0
// PNG through libpng, with the transformations and settings of OpenCV's PNG codec so that pixels
// and bytes are the ones cv::imdecode and cv::imencode give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/codecs/decoded_image.hpp"

namespace plumo {

// Decodes any bit depth, palette, grey, tRNS and interlacing to 8-bit BGR; for colour_and_alpha
// to BGRA when the file holds transparency as cv::IMREAD_UNCHANGED shows it (an alpha channel,
// or the tRNS chunk of a palette or colour image; a grey image's tRNS is ignored, as there).
// 16-bit samples keep their high byte, as OpenCV keeps it, alpha included. No gamma or colour correction, as in OpenCV. The image is refused before
// anything is allocated for it when width * height exceeds `max_pixels`.
DecodeOutcome decode_png(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                         std::uint64_t max_pixels, const DestinationChooser& choose_destination);

// Encodes 8- or 16-bit grey, BGR or BGRA as cv::imencode(".png", image) does with no
// parameters: the SUB filter, zlib level 1, strategy Z_RLE, no interlacing. False with the
// library's message in `error` for any other image.
bool encode_png(const cv::Mat& image, std::vector<unsigned char>& encoded, std::string& error);

// Adds to `out` a chunk of `type` holding `size` bytes at `data`, with its length and checksum.
void append_png_chunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data, std::size_t size);

}  // namespace plumo
