// SPDX-License-Identifier: Apache-2.0
// What a JPEG file holds after its image's end: some cameras put a preview there, which their
// maker note points to by its place in the file.
#pragma once

#include <cstddef>

namespace plumo {
namespace metadata_detail {

// The number of bytes after the end-of-image marker of the JPEG at `data`, found by walking its
// segments and the entropy-coded data of its scans; 0 when there are none, or when the walk
// finds no end (a damaged file, which its decoder reports).
size_t jpeg_bytes_after_image(const unsigned char* data, size_t size);

}  // namespace metadata_detail
}  // namespace plumo
