// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/webp_chunks.hpp"

#include <cstring>

namespace plumo {
namespace metadata_detail {

void tag_webp_icc_profile(Bytes& webp) {
  // Anything without the RIFF and WEBP header is left unchanged.
  if (webp.size() < 12 || std::memcmp(webp.data(), "RIFF", 4) != 0 ||
      std::memcmp(webp.data() + 8, "WEBP", 4) != 0) {
    return;
  }
  size_t at = 12;
  bool header_seen = false;
  while (at + 8 <= webp.size()) {
    const size_t length = read_le32(&webp[at + 4]);
    // A chunk that claims more bytes than remain ends the walk without a change.
    if (length > webp.size() - at - 8) return;
    if (std::memcmp(&webp[at], "VP8X", 4) == 0) {
      // The first VP8X is the header; a later one of at least 128 bytes (an ICC header's size)
      // whose data reads "acsp" at byte 36, the ICC signature's place, is renamed in place.
      const bool looks_like_icc = length >= 128 && std::memcmp(&webp[at + 8 + 36], "acsp", 4) == 0;
      if (header_seen && looks_like_icc) {
        std::memcpy(&webp[at], "ICCP", 4);
        return;
      }
      header_seen = true;
    }
    // Odd lengths are followed by one pad byte.
    at += 8 + length + (length & 1);
  }
}

Bytes webp_exif_chunk(const unsigned char* data, size_t size) {
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0) return Bytes();
  size_t at = 12;
  while (size - at >= 8) {
    const size_t length = read_le32(data + at + 4);
    if (length > size - at - 8) return Bytes();
    if (std::memcmp(data + at, "EXIF", 4) == 0) return Bytes(data + at + 8, data + at + 8 + length);
    at += 8 + length;
    if (length % 2 != 0) {
      // A last chunk of odd length without its pad byte still ends the walk without a fault.
      if (at == size) break;
      ++at;
    }
  }
  return Bytes();
}

}  // namespace metadata_detail
}  // namespace plumo
