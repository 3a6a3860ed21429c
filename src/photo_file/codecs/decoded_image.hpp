// SPDX-License-Identifier: Apache-2.0
// What every decoder of the codecs module takes and gives: the channels asked for, the declared
// shape, the caller's pixel buffer, and the outcome with its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plumo {

enum class DecodedChannels {
  colour,            // 8-bit BGR, as cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION gives it
  colour_and_alpha,  // 8-bit BGRA when the file holds transparency, else 8-bit BGR as above
};

// The image as its file declares it, in the channels that will be written (3 or 4).
struct ImageShape {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::size_t row_bytes() const { return std::size_t(width) * std::size_t(channels); }
};

// Where the caller wants the pixels: `height` rows of `row_bytes()` bytes, `stride` bytes apart
// (at least row_bytes()). A null `pixels` declines the decoding.
struct PixelDestination {
  unsigned char* pixels = nullptr;
  std::size_t stride = 0;
};

// Asked once, after the header is read and its size found within the limit, before any pixel
// is decoded.
using DestinationChooser = std::function<PixelDestination(const ImageShape&)>;

// The metadata a container hands over as byte blocks (HEIF): the EXIF from its TIFF header on,
// as a JPEG's APP1 holds it after "Exif\0\0"; the XMP packet; the ICC profile. A HEIF image is
// decoded already turned, mirrored and cropped by its container's transformations, so the
// orientation its EXIF may state must not be applied again (an output's must say 1).
struct EmbeddedMetadata {
  std::vector<unsigned char> exif;
  std::vector<unsigned char> xmp;
  std::vector<unsigned char> icc;
};

enum class DecodeStatus {
  decoded,
  too_large,     // the declared size is over the limit: refused before any allocation
  declined,      // the destination chooser gave no buffer
  unreadable,    // not a file the decoder can read, or damaged before its pixels are complete
  no_decoder,    // the format needs a codec library that cannot be loaded (see `error`)
  // A plugin's copies after its library's decoding found no memory: from a plugin alone, which
  // throws nothing; decode_photograph throws std::bad_alloc for it.
  out_of_memory,
};

struct DecodeOutcome {
  DecodeStatus status = DecodeStatus::unreadable;
  ImageShape shape;                   // set once the header is read (OpenCV's codecs: once decoded)
  std::string error;                  // the library's own message when not decoded
  std::vector<std::string> warnings;  // the library's warnings, in order, never printed
  // JPEG: the entropy-coded data ran out before the image was whole (the pixels past it are
  // the decoder's grey), found in the same pass as the pixels.
  bool data_ends_early = false;
  EmbeddedMetadata metadata;  // HEIF only; the other formats' metadata is read by Exiv2
};

}  // namespace plumo
