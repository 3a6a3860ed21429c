// SPDX-License-Identifier: Apache-2.0
// The zlib stream of a PNG's image data as libpng and zlib 1.2.13 make it with OpenCV's
// settings (level 1, strategy Z_RLE, 15-bit window, memory level 8, rows fed one at a time),
// made on several threads: the runs and literals are found in pieces of the data, the
// blocks (16383 symbols each, as zlib cuts them) get their Huffman trees and bits side by
// side, and the window's slides, on which a stored block depends, are followed exactly.
// Byte for byte the stream zlib writes; the caller checks zlibVersion().
#pragma once

#include <cstddef>

#include "numerics/page_storage.hpp"

namespace plumo {

// The zlib stream (header, deflate blocks, Adler-32) of `size` bytes of filtered rows of
// `row_bytes` bytes each (the filter byte included), as deflate() makes it when each row is
// given with Z_NO_FLUSH and the end with Z_FINISH.
struct DeflatedRows {
  PageStorage storage;
  std::size_t size = 0;
  const unsigned char* data() const { return static_cast<const unsigned char*>(storage.get()); }
};
DeflatedRows rle_deflate_rows(const unsigned char* data, std::size_t size, std::size_t row_bytes);

// True when the zlib in this process is the one whose streams rle_deflate_rows makes.
bool rle_deflate_matches_zlib();

}  // namespace plumo
