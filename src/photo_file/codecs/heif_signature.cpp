// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/heif_signature.hpp"

#include <cstdint>
#include <cstring>

namespace plumo {

namespace {

// The brands libheif reads: HEVC images and sequences, AV1 ones, and the generic image brands
// that name no codec (the codec is then the image item's own).
HeifKind kind_of_brand(const unsigned char* brand) {
  static const struct {
    char brand[5];
    HeifKind kind;
  } brands[] = {
      {"heic", HeifKind::heic}, {"heix", HeifKind::heic}, {"heim", HeifKind::heic},
      {"heis", HeifKind::heic}, {"hevc", HeifKind::heic}, {"hevx", HeifKind::heic},
      {"hevm", HeifKind::heic}, {"hevs", HeifKind::heic}, {"avif", HeifKind::avif},
      {"avis", HeifKind::avif}, {"mif1", HeifKind::heif}, {"msf1", HeifKind::heif},
      {"mif2", HeifKind::heif},
  };
  for (const auto& known : brands) {
    if (std::memcmp(brand, known.brand, 4) == 0) return known.kind;
  }
  return HeifKind::none;
}

std::uint32_t big_endian_32(const unsigned char* bytes) {
  return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
         std::uint32_t(bytes[2]) << 8 | bytes[3];
}

}  // namespace

HeifKind heif_kind_of(const unsigned char* bytes, std::size_t size) {
  if (size < 16 || std::memcmp(bytes + 4, "ftyp", 4) != 0) return HeifKind::none;
  const std::uint32_t box_size = big_endian_32(bytes);
  // The box: its size and type, the major brand, a minor version, then compatible brands.
  if (box_size < 16 || box_size % 4 != 0) return HeifKind::none;
  const std::size_t end = box_size < size ? box_size : size;
  const HeifKind major = kind_of_brand(bytes + 8);
  if (major == HeifKind::heic || major == HeifKind::avif) return major;
  // A generic brand says only that the file is HEIF: a codec brand among the compatible ones
  // still names the kind.
  HeifKind found = major;
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    const HeifKind kind = kind_of_brand(bytes + at);
    if (kind == HeifKind::heic || kind == HeifKind::avif) return kind;
    if (kind == HeifKind::heif) found = kind;
  }
  return found;
}

const char* heif_kind_name(HeifKind kind) {
  switch (kind) {
    case HeifKind::heic: return "HEIC";
    case HeifKind::avif: return "AVIF";
    case HeifKind::heif: return "HEIF";
    case HeifKind::none: break;
  }
  return "";
}

}  // namespace plumo
