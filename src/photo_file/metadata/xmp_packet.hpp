// SPDX-License-Identifier: Apache-2.0
// An XMP packet as it travels: its text kept as it stands, a few properties edited where they
// stand, and the extension that a JPEG splits over further segments put back together.
#pragma once

#include <string>
#include <vector>

namespace plumo {
namespace metadata_detail {

// Sets the pixel-size properties that are there (the EXIF schema's PixelXDimension and
// PixelYDimension, the TIFF schema's ImageWidth and ImageLength, whatever prefixes the packet
// binds those schemas to) to `width` x `height`, as attributes or as elements. The packet's
// padding takes up a change in length where it has room, so that the packet keeps its size.
// Returns the names of those it could not set (a value that is not a plain number).
std::vector<std::string> set_xmp_pixel_size(std::string& packet, unsigned width, unsigned height);

// Sets a present TIFF-schema Orientation to 1 where it stands; false when one is there that is
// not a plain number.
bool set_xmp_upright(std::string& packet);

// The GUID of the extension that the packet points to (the xmpNote schema's HasExtendedXMP),
// empty when it points to none.
std::string extended_xmp_guid(const std::string& packet);

// The extension put together from the payloads of a JPEG's extension segments (each after its
// "http://ns.adobe.com/xmp/extension/" name: 32 characters of GUID, the whole length and this
// part's offset as big-endian 32-bit numbers, the part), taking those with `guid`. Empty, with
// `fault` set, when its parts disagree on the length, overlap its end or leave a gap.
std::string assemble_extended_xmp(const std::vector<std::string>& segment_payloads, const std::string& guid,
                                  std::string& fault);

// One packet holding both: the extension's descriptions put into the main packet's RDF, and
// the main packet's pointer to the extension taken out. Empty when either has no RDF to join.
std::string merged_extended_xmp(const std::string& main, const std::string& extension);

}  // namespace metadata_detail
}  // namespace plumo
