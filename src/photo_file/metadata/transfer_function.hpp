// SPDX-License-Identifier: Apache-2.0
// The transfer function of the EXIF's first directory, fitted to the output's samples.
#pragma once

#include <string>

#include <exiv2/exiv2.hpp>

namespace plumo {
namespace metadata_detail {

// Every output holds 8-bit samples, and a transfer function holds one value per sample code
// (one curve, or one for each of three channels). A function for another sample size (a 16-bit
// TIFF's 65536 values per curve, too large for a JPEG's EXIF too) is sampled at the codes that
// the output's 8-bit samples stand for; one of a length for no sample size is left out. The
// reason-line text of what was done, or "" when the function was kept as it was or there is none.
std::string fit_transfer_function(Exiv2::ExifData& exif);

}  // namespace metadata_detail
}  // namespace plumo
