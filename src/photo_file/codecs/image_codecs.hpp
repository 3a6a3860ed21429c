// SPDX-License-Identifier: Apache-2.0
// The one entry to the image codecs: every photograph decoded and every image encoded through
// here, JPEG and PNG by libjpeg-turbo and libpng in this process, HEIF by libheif and every
// other format by OpenCV's image codecs, both loaded as plugins only when a file needs them.
// Pixels and bytes are the ones cv::imdecode and cv::imencode give (see each codec's header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/codecs/decoded_image.hpp"

namespace plumo {

// What a file or an output goes through.
enum class CodecRoute { jpeg, png, heif, opencv };

// The decoder for `bytes` (the file's first bytes; 64 are enough), told from its signature.
CodecRoute decoder_route_of(const unsigned char* bytes, std::size_t size);
// The encoder for an output named `path` (or an extension alone, ".png"), told from its
// extension as cv::imencode tells it: JPEG for .jpg, .jpeg and .jpe, PNG for .png, whatever the
// case; for an image neither direct encoder takes (2 channels, float), OpenCV's.
CodecRoute encoder_route_of(const std::string& path, const cv::Mat& image);

// Decodes the photograph in `bytes` with the channels asked for. The header is read first; a
// declared width * height over `max_pixels` is refused before any allocation (OpenCV's codecs:
// by OpenCV's own limit, see opencv_codecs). Then `choose_destination` gives the buffer for the
// declared shape and the pixels are decoded into it. OpenCV's codecs decode into memory of
// their own, copied into the destination.
DecodeOutcome decode_photograph(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                std::uint64_t max_pixels, const DestinationChooser& choose_destination);

// The same into `image`, allocated here (CV_8UC3 or CV_8UC4); left empty unless decoded
// (matrix_decoding.cpp, so that a caller of the other form links none of OpenCV).
DecodeOutcome decode_photograph(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                std::uint64_t max_pixels, cv::Mat& image);

// The extension after the last dot of the path's last name, in lower case; "" for none.
std::string lowercase_extension(const std::string& path);

// Encodes `image` for the output named `path` as cv::imencode(path, image, encoded) does with
// no parameters. False with the reason in `error`: no encoder for the extension (HEIC, HEIF
// and AVIF have none), an image the encoder refuses, OpenCV's codecs not loadable
// (image_encoding.cpp, so that the decoding process links no encoder's threads).
bool encode_image(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& encoded,
                  std::string& error);

}  // namespace plumo
