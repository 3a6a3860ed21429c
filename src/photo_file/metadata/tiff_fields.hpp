// SPDX-License-Identifier: Apache-2.0
// A TIFF's own fields: the resolution, the XMP tag and the photograph's fields that the
// library does not write, set in its first directory; and whether the TIFF reader turns the
// pixels by the orientation tag.
#pragma once

#include <string>

#include <exiv2/exiv2.hpp>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// The resolution in the first directory's own fields (282, 283, 296).
void set_tiff_resolution(Bytes& tiff, const Resolution& r);

// The XMP packet as it stands, in the tag that holds a TIFF's XMP (700, bytes).
bool set_tiff_xmp_packet(Bytes& tiff, const std::string& packet);

// The library's TIFF writer takes some fields of the first directory from the file it writes
// and never from the EXIF it is given: the white point, the primaries, the transfer function,
// the page number among them. Each entry of `carried`'s first directory that `tiff` lacks is
// set there as it was; the number set.
size_t set_tiff_photograph_fields(Bytes& tiff, const Exiv2::ExifData& carried);

// OpenCV's TIFF reader turns the pixels upright by the file's orientation tag even when told to
// ignore it (libtiff's reading interface does the turn). Whether it does, for this tag value,
// is asked of the reader itself on a tiny TIFF made here: the pixels of a photograph read that
// way are upright, and a copied tag would turn them a second time.
bool tiff_reader_applies_orientation(int orientation);

}  // namespace metadata_detail
}  // namespace plumo
