// SPDX-License-Identifier: Apache-2.0
#include "photo_file/alpha_channel.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "numerics/check.hpp"
#include "photo_file/output_path.hpp"

namespace plumo {

namespace {

// The bytes at `offset` of the file open at `fd`: false when the file is shorter.
bool read_at(int fd, off_t offset, unsigned char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, bytes, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

uint32_t big_endian_32(const unsigned char* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// A PNG holds alpha when its colour type has it (grey or colour with alpha), or when a
// transparency chunk comes before the image data.
bool png_may_hold_alpha(int fd) {
  unsigned char header[8 + 25];
  if (!read_at(fd, 0, header, sizeof header)) return true;  // the decoder decides
  const unsigned char colour_type = header[8 + 8 + 9];
  if (colour_type == 4 || colour_type == 6) return true;
  off_t offset = 8 + 25;
  for (;;) {
    unsigned char chunk[8];
    if (!read_at(fd, offset, chunk, sizeof chunk)) return false;
    if (std::memcmp(chunk + 4, "tRNS", 4) == 0) return true;
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || std::memcmp(chunk + 4, "IEND", 4) == 0) return false;
    offset += off_t(12) + big_endian_32(chunk);
  }
}

// WebP: the extended header's alpha flag, or the lossless header's alpha bit; the simple
// lossy format has none.
bool webp_may_hold_alpha(int fd) {
  unsigned char header[25];
  if (!read_at(fd, 0, header, sizeof header)) return true;
  if (std::memcmp(header + 12, "VP8 ", 4) == 0) return false;
  if (std::memcmp(header + 12, "VP8X", 4) == 0) return (header[20] & 0x10) != 0;
  if (std::memcmp(header + 12, "VP8L", 4) == 0) return (header[24] & 0x10) != 0;
  return true;
}

// A BMP holds alpha only with 32 bits per pixel.
bool bmp_may_hold_alpha(int fd) {
  unsigned char bits[2];
  if (!read_at(fd, 28, bits, sizeof bits)) return true;
  return (bits[0] | bits[1] << 8) == 32;
}

}  // namespace

bool file_may_hold_alpha(int fd, PhotoFormat format) {
  switch (format) {
    case PhotoFormat::jpeg:
    case PhotoFormat::radiance_hdr:
      return false;
    // OpenCV reads a Sun raster's 32-bit pixels as colour alone, and an OpenEXR file's alpha as
    // floating-point samples, which the colour read shows no conversion for: neither is kept.
    case PhotoFormat::sun_raster:
    case PhotoFormat::openexr:
      return false;
    case PhotoFormat::pnm: {
      unsigned char magic[2];
      return read_at(fd, 0, magic, sizeof magic) && magic[1] == '7';  // PAM alone has alpha
    }
    case PhotoFormat::png: return png_may_hold_alpha(fd);
    case PhotoFormat::webp: return webp_may_hold_alpha(fd);
    case PhotoFormat::bmp: return bmp_may_hold_alpha(fd);
    default: return true;  // TIFF, JPEG 2000: the decoder tells
  }
}

bool format_stores_alpha(const std::string& path) {
  // The extension that chooses the encoder, so that the two never disagree.
  std::string extension = output_extension(path);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".png" || extension == ".tif" || extension == ".tiff" || extension == ".webp";
}

cv::Mat attach_alpha(const cv::Mat& colour, const cv::Mat& alpha, const cv::Mat& opaque) {
  PLUMO_ASSERT(colour.type() == CV_8UC3 && alpha.type() == CV_8UC1 && opaque.type() == CV_8UC1);
  PLUMO_ASSERT(alpha.size() == colour.size() && opaque.size() == colour.size());
  cv::Mat kept = alpha.clone();
  kept.setTo(255, opaque);
  cv::Mat with_alpha;
  const cv::Mat planes[] = {colour, kept};
  const int from_to[] = {0, 0, 1, 1, 2, 2, 3, 3};
  with_alpha.create(colour.size(), CV_8UC4);
  cv::mixChannels(planes, 2, &with_alpha, 1, from_to, 4);
  return with_alpha;
}

}  // namespace plumo
