// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/metadata_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "photo_file/printable_text.hpp"

namespace plumo {
namespace metadata_detail {

const char* const block_names[block_count] = {"EXIF", "IPTC", "XMP", "ICC profile", "comment"};

std::string reason_line(const std::vector<Drop>& drops) {
  std::string line;
  for (size_t i = 0; i < drops.size(); ++i) {
    if (!line.empty()) line += ", ";
    // Reasons quote the file (a profile's colour space, the library's messages): escaped here,
    // where every reason passes, so that none reaches the terminal as it stands.
    const std::string reason = printable_text(drops[i].reason);
    if (drops[i].block.empty()) {
      line += reason;
      continue;
    }
    line += drops[i].block;
    const bool shared = i + 1 < drops.size() && !drops[i + 1].block.empty() &&
                        drops[i + 1].reason == drops[i].reason;
    if (!shared) line += " (" + reason + ")";
  }
  return line;
}

uint32_t per_metre(double dpi) {
  return static_cast<uint32_t>(std::min(4294967295.0, std::max(1.0, std::round(dpi / 0.0254))));
}

void put(std::string& record, char tag, const std::string& bytes) {
  record += tag;
  const uint64_t size = bytes.size();
  record.append(reinterpret_cast<const char*>(&size), sizeof size);
  record += bytes;
}

// "block\0c reason": the second part opens with 'c' for a block copied as it stands, '-' else.
std::string drop_field(const Drop& drop) { return drop.block + '\0' + (drop.copied ? 'c' : '-') + drop.reason; }

Drop drop_of_field(const std::string& field) {
  const size_t zero = field.find('\0');
  if (zero == std::string::npos || zero + 1 >= field.size()) return Drop{"", field};
  return Drop{field.substr(0, zero), field.substr(zero + 2), field[zero + 1] == 'c'};
}

std::string resolution_field(const Resolution& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%.17g %.17g %d", r.x, r.y, r.centimetres ? 1 : 0);
  return text;
}

Resolution resolution_of_field(const std::string& field) {
  Resolution r;
  int centimetres = 0;
  if (std::sscanf(field.c_str(), "%lg %lg %d", &r.x, &r.y, &centimetres) != 3) return Resolution();
  r.centimetres = centimetres != 0;
  return r.known() ? r : Resolution();
}

bool carries_metadata(PhotoFormat format) {
  return format == PhotoFormat::jpeg || format == PhotoFormat::png || format == PhotoFormat::tiff ||
         format == PhotoFormat::webp;
}

}  // namespace metadata_detail
}  // namespace plumo
