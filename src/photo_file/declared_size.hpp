// SPDX-License-Identifier: Apache-2.0
// The size a photograph's file declares in its header, read before any decoder runs, so that
// a file of a few hundred bytes declaring a huge image is refused before memory is taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "photo_file/photo_format.hpp"

namespace plumo {

struct DeclaredSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool known() const { return width > 0 && height > 0; }
  std::uint64_t pixels() const { return width * height; }
};

// The width and height that the header of `bytes` (a whole file of format `format`) states
// for its first image, as its decoder will read them; unknown (0 x 0) where the header is cut
// short, damaged or of a layout not read here (the decoder's own limit then holds).
DeclaredSize declared_size_of(const unsigned char* bytes, std::size_t size, PhotoFormat format);

}  // namespace plumo
