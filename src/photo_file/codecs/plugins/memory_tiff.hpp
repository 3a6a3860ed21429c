// SPDX-License-Identifier: Apache-2.0
// libtiff reading a TIFF held in memory, its first error kept as text, nothing printed.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>

#include <tiffio.h>

namespace plumo {

// The bytes read and the first error libtiff raised while reading them; it must outlive the
// TIFF handle opened on it.
struct MemoryTiff {
  const unsigned char* bytes;
  std::uint64_t size;
  std::uint64_t at = 0;
  std::string error;
  bool out_of_memory = false;  // libtiff's open options could not be allocated
};

// `file`'s bytes opened for reading ("rm": never mapped), or null (the reason in file.error when
// libtiff gave one, or file.out_of_memory). The caller closes the handle with TIFFClose.
TIFF* open_memory_tiff(MemoryTiff& file);

}  // namespace plumo
