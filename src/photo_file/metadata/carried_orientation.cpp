// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/carried_orientation.hpp"

#include <exception>

#include <exiv2/exiv2.hpp>

namespace plumo {
namespace metadata_detail {

namespace {

// Only 1 to 8 are orientations; any other value, negative or huge, gives 0.
int valid_or_none(long value) { return value >= 1 && value <= 8 ? static_cast<int>(value) : 0; }

// An empty block, or any exception the library's decoder raises, gives 0.
int exif_orientation(const std::string& exif) try {
  if (exif.empty()) return 0;
  Exiv2::ExifData data;
  Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(exif.data()),
                            static_cast<uint32_t>(exif.size()));
  const auto tag = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  // A tag holding several values is not taken as an orientation.
  if (tag == data.end() || tag->count() != 1) return 0;
  return valid_or_none(tag->toLong());
} catch (const std::exception&) {
  return 0;
}

int xmp_orientation(const std::string& xmp) try {
  if (xmp.empty()) return 0;
  Exiv2::XmpData data;
  // A non-zero result means the packet did not parse; it then holds no orientation.
  if (Exiv2::XmpParser::decode(data, xmp) != 0) return 0;
  const auto property = data.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
  if (property == data.end()) return 0;
  // A value that is no whole number reads as 0 here, which is no orientation.
  return valid_or_none(property->toLong());
} catch (const std::exception&) {
  return 0;
}

}  // namespace

// The XMP is asked only when the EXIF gives 0: an EXIF of 6 and an XMP of 3 give 6.
int carried_orientation(const std::string& exif, const std::string& xmp) {
  const int from_exif = exif_orientation(exif);
  return from_exif != 0 ? from_exif : xmp_orientation(xmp);
}

}  // namespace metadata_detail
}  // namespace plumo
