// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/transfer_function.hpp"

#include <cmath>
#include <cstdint>

namespace plumo {
namespace metadata_detail {

std::string fit_transfer_function(Exiv2::ExifData& exif) {
  const auto found = exif.findKey(Exiv2::ExifKey("Exif.Image.TransferFunction"));
  if (found == exif.end()) return "";
  const long count = found->count();
  int bits = 0;
  long curves = 0;
  // The smallest b for which the count is one curve of 2^b values or three of them is taken: 12288
  // values give b = 12 with three curves, and 768 give b = 8 with three.
  for (int b = 1; b <= 16 && curves == 0; ++b) {
    if (count == (1L << b) || count == (3L << b)) {
      bits = b;
      curves = count >> b;
    }
  }
  // A count that fits no size up to 16 bits, or values not of type unsigned short, drop the tag
  // altogether.
  if (curves == 0 || found->typeId() != Exiv2::unsignedShort) {
    exif.erase(found);
    return "transfer function of " + std::to_string(count) + " values, for no sample size, left out";
  }
  // One or three curves of 256 values already match 8-bit samples and are kept untouched.
  if (bits == 8) return "";
  // Output code i stands for the input's code i * (2^bits - 1) / 255, the nearest there is.
  const long codes = 1L << bits;
  Exiv2::UShortValue fitted;
  for (long curve = 0; curve < curves; ++curve) {
    for (long i = 0; i < 256; ++i) {
      // For 12-bit curves, i = 128 reads code lround(128 * 4095 / 255) = 2056 of its curve; each
      // curve yields 256 values, in curve order.
      const long at = std::lround(static_cast<double>(i) * static_cast<double>(codes - 1) / 255.0);
      fitted.value_.push_back(static_cast<uint16_t>(found->toLong(curve * codes + at)));
    }
  }
  found->setValue(&fitted);
  return "transfer function for " + std::to_string(bits) + "-bit samples sampled at the output's 8-bit ones";
}

}  // namespace metadata_detail
}  // namespace plumo
