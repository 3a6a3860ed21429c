// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/icc_profile.hpp"

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

std::string icc_profile_fault(const std::string& profile) {
  constexpr size_t header_size = 128;
  const auto* bytes = reinterpret_cast<const unsigned char*>(profile.data());
  if (profile.size() < header_size || read_be32(bytes) != profile.size() || profile.compare(36, 4, "acsp") != 0) {
    return "not a valid profile";
  }
  if (profile.compare(16, 4, "RGB ") == 0) return "";
  // A grey or CMYK photograph's profile would make colour-managed viewers misread the output.
  std::string space = profile.substr(16, 4);
  while (!space.empty() && (space.back() == ' ' || space.back() == '\0')) space.pop_back();
  return "for " + space + " pixels, the output's are RGB";
}

}  // namespace metadata_detail
}  // namespace plumo
