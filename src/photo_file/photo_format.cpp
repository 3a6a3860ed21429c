// SPDX-License-Identifier: Apache-2.0
#include "photo_file/photo_format.hpp"

#include "photo_file/codecs/heif_signature.hpp"

#include <cstdio>
#include <cstring>

namespace plumo {

namespace {

bool starts_with(const unsigned char* bytes, std::size_t size, const char* signature,
                 std::size_t length) {
  return size >= length && std::memcmp(bytes, signature, length) == 0;
}

// As isspace() in the C locale, which the reader's test uses.
bool is_white_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// In the order of the image reader's own choice: the first decoder whose test the file passes
// takes it. The decoders of the first group are tried before the DICOM decoder, with exactly
// these tests; those of the second only after it, so that any file with "DICM" at byte 128
// that passed none of the first group would reach the DICOM decoder. The WebP decoder's own
// test also parses the first chunk's header, which this one does not: it stays behind DICOM.
PhotoFormat photo_format_of(const unsigned char* bytes, std::size_t size) {
  if (starts_with(bytes, size, "\xff\xd8\xff", 3)) return PhotoFormat::jpeg;
  if (starts_with(bytes, size, "\x89PNG\r\n\x1a\n", 8)) return PhotoFormat::png;
  if (starts_with(bytes, size, "II*\0", 4) || starts_with(bytes, size, "MM\0*", 4) ||
      starts_with(bytes, size, "II+\0", 4) || starts_with(bytes, size, "MM\0+", 4)) {
    return PhotoFormat::tiff;
  }
  if (starts_with(bytes, size, "BM", 2)) return PhotoFormat::bmp;
  // P1 to P6 (PBM, PGM, PPM), P7 (PAM), Pf and PF (PFM), each followed by white space.
  if (size >= 3 && bytes[0] == 'P' &&
      ((bytes[1] >= '1' && bytes[1] <= '7') || bytes[1] == 'f' || bytes[1] == 'F') &&
      is_white_space(bytes[2])) {
    return PhotoFormat::pnm;
  }
  if (starts_with(bytes, size, "#?RGBE", 6) || starts_with(bytes, size, "#?RADIANCE", 10)) {
    return PhotoFormat::radiance_hdr;
  }
  if (starts_with(bytes, size, "\x59\xa6\x6a\x95", 4)) return PhotoFormat::sun_raster;

  if (size >= 132 && std::memcmp(bytes + 128, "DICM", 4) == 0) return PhotoFormat::dicom;

  if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0) {
    return PhotoFormat::webp;
  }
  if (starts_with(bytes, size, "\xff\x4f\xff\x51", 4) ||
      starts_with(bytes, size, "\0\0\0\x0cjP  \r\n\x87\n", 12)) {
    return PhotoFormat::jpeg2000;
  }
  if (starts_with(bytes, size, "\x76\x2f\x31\x01", 4)) return PhotoFormat::openexr;
  // The image reader has no decoder of its own for these: they go to libheif.
  if (heif_kind_of(bytes, size) != HeifKind::none) return PhotoFormat::heif;
  return PhotoFormat::unknown;
}

PhotoFormat photo_format_of_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return PhotoFormat::unknown;
  unsigned char bytes[132];
  const std::size_t size = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  return photo_format_of(bytes, size);
}

bool photo_format_is_read(PhotoFormat format) {
  return format != PhotoFormat::unknown && format != PhotoFormat::dicom;
}

const char* photo_format_name(PhotoFormat format) {
  switch (format) {
    case PhotoFormat::jpeg: return "JPEG";
    case PhotoFormat::png: return "PNG";
    case PhotoFormat::tiff: return "TIFF";
    case PhotoFormat::webp: return "WebP";
    case PhotoFormat::bmp: return "BMP";
    case PhotoFormat::pnm: return "PNM";
    case PhotoFormat::jpeg2000: return "JPEG 2000";
    case PhotoFormat::openexr: return "OpenEXR";
    case PhotoFormat::radiance_hdr: return "Radiance HDR";
    case PhotoFormat::sun_raster: return "Sun raster";
    case PhotoFormat::heif: return "HEIF";
    case PhotoFormat::dicom: return "DICOM";
    case PhotoFormat::unknown: break;
  }
  return "unknown";
}

}  // namespace plumo
