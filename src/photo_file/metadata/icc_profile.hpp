// SPDX-License-Identifier: Apache-2.0
// Whether an ICC block is a profile that fits the output, before it is copied.
#pragma once

#include <string>

namespace plumo {
namespace metadata_detail {

// Empty when `profile` is a whole ICC profile for RGB pixels, as every output is: its header's
// size field equals its length and it carries the `acsp` signature. Otherwise the reason it is
// left out: "not a valid profile", or "for GRAY pixels, the output's are RGB" (the colour space
// as the file names it, which the reason line escapes).
std::string icc_profile_fault(const std::string& profile);

}  // namespace metadata_detail
}  // namespace plumo
