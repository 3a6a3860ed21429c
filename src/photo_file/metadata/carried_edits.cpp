// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/carried_edits.hpp"

#include "photo_file/metadata/exif_payload.hpp"
#include "photo_file/metadata/xmp_packet.hpp"

namespace plumo {
namespace metadata_detail {

namespace {

// Joins the names with ", ": {"ImageWidth", "ImageLength"} gives "ImageWidth, ImageLength", and no
// names give an empty string.
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

// Edits its own copy of the payload and returns it; each field left unset adds one drop whose last
// field, true, names the block as copied as it stands.
std::string exif_for_output(std::string payload, cv::Size size, bool mark_upright, std::vector<Drop>& drops) {
  const std::vector<std::string> not_set =
      set_exif_pixel_size(payload, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
  if (!not_set.empty()) {
    drops.push_back(Drop{block_names[exif_block], listed(not_set) + " not set to the output's size", true});
  }
  // Orientation is touched only when asked for; a payload with no Orientation entry counts as set.
  if (mark_upright && !set_exif_upright(payload)) {
    drops.push_back(Drop{block_names[exif_block], "Orientation not set upright", true});
  }
  return payload;
}

// The same two steps as for the EXIF, on a copy of the packet, with the drops naming the XMP
// block.
std::string xmp_for_output(std::string packet, cv::Size size, bool mark_upright, std::vector<Drop>& drops) {
  const std::vector<std::string> not_set =
      set_xmp_pixel_size(packet, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
  if (!not_set.empty()) {
    drops.push_back(Drop{block_names[xmp_block], listed(not_set) + " not set to the output's size", true});
  }
  if (mark_upright && !set_xmp_upright(packet)) {
    drops.push_back(Drop{block_names[xmp_block], "Orientation not set upright", true});
  }
  return packet;
}

}  // namespace metadata_detail
}  // namespace plumo
