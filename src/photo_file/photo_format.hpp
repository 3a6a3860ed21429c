// SPDX-License-Identifier: Apache-2.0
// The format of a photograph's file, told from its own first bytes as the image reader tells
// it, never from its name.
#pragma once

#include <cstddef>
#include <string>

namespace plumo {

enum class PhotoFormat {
  unknown,
  jpeg,
  png,
  tiff,
  webp,
  bmp,
  pnm,  // the PNM family: PBM, PGM, PPM, PAM and PFM
  jpeg2000,
  openexr,
  radiance_hdr,
  sun_raster,
  heif,   // HEIC, HEIF and AVIF: read through libheif, never written
  dicom,  // recognised only to be refused: its decoder aborts on damaged files
};

// The format whose signature `bytes` (the first `size` bytes of a file; 132 are enough)
// carry, or unknown.
PhotoFormat photo_format_of(const unsigned char* bytes, std::size_t size);

// The format of the file at `path`, or unknown when it cannot be read.
PhotoFormat photo_format_of_file(const std::string& path);

// True for the formats that plumo reads: every one above but unknown and DICOM.
bool photo_format_is_read(PhotoFormat format);

// The format's name for messages: "JPEG", "PNG", ..., "DICOM".
const char* photo_format_name(PhotoFormat format);

}  // namespace plumo
