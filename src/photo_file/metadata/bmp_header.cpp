// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/bmp_header.hpp"

#include <algorithm>

namespace plumo {
namespace metadata_detail {

void set_bmp_density(Bytes& bmp, const Resolution& r) {
  // Needs 54 bytes, the "BM" mark and an info header of at least 40 bytes; otherwise the bytes
  // stay as they are.
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M' || read_le32(&bmp[14]) < 40) return;
  // Capped at the largest signed 32-bit value.
  put_le32(&bmp[38], std::min<uint32_t>(per_metre(r.x), 0x7fffffff));
  put_le32(&bmp[42], std::min<uint32_t>(per_metre(r.y), 0x7fffffff));
}

}  // namespace metadata_detail
}  // namespace plumo
