// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/jpeg_trailer.hpp"

#include <cstring>

namespace plumo {
namespace metadata_detail {

size_t jpeg_bytes_after_image(const unsigned char* data, size_t size) {
  // Anything that does not open with SOI has no trailer to count.
  if (size < 4 || data[0] != 0xff || data[1] != 0xd8) return 0;
  size_t at = 2;
  bool in_scan = false;
  while (at < size) {
    if (in_scan) {
      // Entropy-coded data: 0xff is stuffed as ff 00, and restart markers stay in the scan.
      const void* found = std::memchr(data + at, 0xff, size - at);
      // With no 0xff left in the scan there is no EOI, so 0.
      if (found == nullptr) return 0;
      at = static_cast<size_t>(static_cast<const unsigned char*>(found) - data);
      if (at + 1 >= size) return 0;
      const unsigned char next = data[at + 1];
      // ff 00 is a stuffed data byte and RSTn stays in the scan, so both skip 2; ff ff skips 1 so
      // the next 0xff is looked at again.
      if (next == 0x00 || (next >= 0xd0 && next <= 0xd7) || next == 0xff) {
        at += next == 0xff ? 1 : 2;
        continue;
      }
      in_scan = false;
    }
    if (data[at] != 0xff) return 0;
    while (at < size && data[at] == 0xff) ++at;  // fill bytes before a marker
    if (at >= size) return 0;
    const unsigned char marker = data[at++];
    // The count runs from just past EOI, e.g. size 1000 with ff d9 at 990–991 gives 8.
    if (marker == 0xd9) return size - at;
    if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
    if (at + 2 > size) return 0;
    const size_t length = (size_t(data[at]) << 8) | data[at + 1];
    // The length includes its own 2 bytes and must fit in what remains.
    if (length < 2 || length > size - at) return 0;
    at += length;
    // After the SOS header comes entropy-coded data, searched for its next real marker.
    if (marker == 0xda) in_scan = true;
  }
  return 0;
}

}  // namespace metadata_detail
}  // namespace plumo
