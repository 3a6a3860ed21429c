// SPDX-License-Identifier: Apache-2.0
// The metadata library (Exiv2): its set-up, opening bytes as one format's image, and the work
// on the blocks that runs in the metadata child, reading them from a photograph and writing
// them onto an output.
#pragma once

#include <memory>
#include <string>

#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// Sets the library's log to keep its first error line, and readies its XMP parser. Called
// once in the process, before any child.
void prepare_library();

std::unique_ptr<Exiv2::Image> open_bytes(PhotoFormat format, const unsigned char* data, size_t size);

// The whole contents of `io`, or nothing when it cannot be read.
Bytes io_bytes(Exiv2::BasicIo& io);

// In the child: the blocks of the photograph's file, `size` bytes at `data`, as a record of fields (blocks '0'..,
// 'x' an unparsed XMP's reason, 'o' a TIFF's orientation, 'v' the orientation the carried blocks
// give an output, 'r' the resolution, 'd' drops).
std::string read_in_child(const unsigned char* data, size_t size, PhotoFormat format);

// In the child: the blocks a container handed over as bytes (the EXIF from its TIFF header on,
// the XMP packet, the ICC profile), each checked as the library and plumo read it, as a record
// of the same fields as read_in_child's. The EXIF and XMP go as they stand, with the library's
// complaint; a profile that is not one is left out.
std::string read_embedded_in_child(const std::string& exif, const std::string& xmp, const std::string& icc);

// In the child: `source` written onto `encoded`, as a record of fields ('b' the new bytes
// when they changed, 'd' drops).
std::string apply_in_child(const Bytes& encoded, cv::Size size, const CarriedBlocks& source);

}  // namespace metadata_detail
}  // namespace plumo
