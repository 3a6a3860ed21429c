// SPDX-License-Identifier: Apache-2.0
// The HEIF family (HEIC, AVIF and the generic HEIF brands) told from a file's `ftyp` box,
// without libheif: the format detector's test.
#pragma once

#include <cstddef>

namespace plumo {

enum class HeifKind { none, heic, avif, heif };

// The kind whose brand the `ftyp` box at the start of `bytes` names, as its major brand or
// among its compatible brands (the major brand first); none for any other file, an MP4 video
// included. The first 64 bytes are enough for the files phones and encoders write.
HeifKind heif_kind_of(const unsigned char* bytes, std::size_t size);

// "HEIC", "AVIF", "HEIF" for messages; "" for none.
const char* heif_kind_name(HeifKind kind);

}  // namespace plumo
