// SPDX-License-Identifier: Apache-2.0
// JPEG through libjpeg-turbo, with the settings of OpenCV's JPEG codec so that pixels and bytes
// are the ones cv::imdecode and cv::imencode give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/codecs/decoded_image.hpp"

namespace plumo {

// Decodes to 8-bit BGR (a JPEG has no alpha, so colour_and_alpha gives BGR too): grey replicated,
// CMYK and YCCK turned to BGR as OpenCV turns them. The image is refused before anything is
// allocated for it when width * height exceeds `max_pixels`.
DecodeOutcome decode_jpeg(const unsigned char* bytes, std::size_t size, std::uint64_t max_pixels,
                          const DestinationChooser& choose_destination);

// Encodes 8-bit BGR, BGRA (its alpha dropped) or grey as cv::imencode(".jpg", image) does with
// no parameters: quality 95, 4:2:0, baseline Huffman tables, a JFIF header. False with the
// library's message in `error` for any other image.
bool encode_jpeg(const cv::Mat& image, std::vector<unsigned char>& encoded, std::string& error);

}  // namespace plumo
