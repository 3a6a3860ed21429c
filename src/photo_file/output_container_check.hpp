// SPDX-License-Identifier: Apache-2.0
// The output's container read as strict readers read it, before the output replaces anything:
// a decoder that finds the pixels may still pass over a broken chunk that another refuses.
#pragma once

#include <string>
#include <vector>

namespace plumo {

// Empty when `encoded` is a sound file of its format, else what is wrong, in a few words. PNG:
// every chunk's CRC, and the chunks in the order the format sets. WebP: the chunk layout as
// libwebp's demuxer reads it (one VP8X, every chunk inside the file). TIFF: every directory,
// and the EXIF one, read by libtiff without an error. Other formats are not looked at.
std::string output_container_fault(const std::vector<unsigned char>& encoded);

}  // namespace plumo
