// SPDX-License-Identifier: Apache-2.0
// A BMP's info header: its density fields, the only metadata a BMP holds.
#pragma once

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// A BMP's info header holds pixels per metre at bytes 38 and 42.
void set_bmp_density(Bytes& bmp, const Resolution& r);

}  // namespace metadata_detail
}  // namespace plumo
