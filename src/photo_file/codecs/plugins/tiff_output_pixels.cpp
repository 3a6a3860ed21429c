// SPDX-License-Identifier: Apache-2.0
// The TIFF output's check: libtiff decodes its strips one row at a time into one row's buffer.
// Only the layout plumo writes is read here (8-bit RGB or RGBA in strips, samples interleaved,
// as many as the image meant has channels), whose rows OpenCV's reader gives as they are
// stored; any other, and any file libtiff cannot read, is left to the whole decode.
#include "photo_file/codecs/plugins/output_pixels.hpp"

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "photo_file/codecs/plugins/memory_tiff.hpp"
#include "photo_file/oriented_rows.hpp"

namespace plumo {

namespace {

// A field of the first directory, or `absent` when the file does not set it.
std::uint16_t short_field(TIFF* tiff, ttag_t tag, std::uint16_t absent) {
  std::uint16_t value = absent;
  return TIFFGetField(tiff, tag, &value) == 1 ? value : absent;
}

PixelCheck read_rows(TIFF* tiff, const cv::Mat& meant, std::vector<unsigned char>& row) {
  std::uint32_t width = 0, height = 0;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1) {
    return PixelCheck::not_taken;
  }
  const std::uint16_t channels = short_field(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  const bool plain_alpha = TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) != 1 ||
                           (extra_count == 1 && extra[0] == EXTRASAMPLE_UNSPECIFIED);
  if (TIFFIsTiled(tiff) || short_field(tiff, TIFFTAG_BITSPERSAMPLE, 1) != 8 ||
      short_field(tiff, TIFFTAG_PHOTOMETRIC, 0xffff) != PHOTOMETRIC_RGB ||
      short_field(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) != PLANARCONFIG_CONTIG ||
      short_field(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) != SAMPLEFORMAT_UINT ||
      channels != meant.channels() || (channels != 3 && channels != 4) || !plain_alpha) {
    return PixelCheck::not_taken;
  }
  if (std::uint64_t(width) * height > static_cast<std::uint64_t>(meant.total())) return PixelCheck::failed;
  const std::size_t row_bytes = std::size_t(width) * channels;
  if (TIFFScanlineSize64(tiff) != row_bytes) return PixelCheck::not_taken;
  row.resize(row_bytes);
  OrientedRowMatch match(meant, static_cast<int>(width), static_cast<int>(height));
  // Every row is decoded even once the pixels differ, so that a file that cannot be decoded
  // fails its check as such.
  for (std::uint32_t y = 0; y < height; ++y) {
    // A strip libtiff cannot decode is left to OpenCV's reader, whose word the check was.
    if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) return PixelCheck::not_taken;
    if (!match.matches()) continue;
    for (std::size_t at = 0; at < row_bytes; at += channels) std::swap(row[at], row[at + 2]);  // RGB to BGR
    match.take_row(static_cast<int>(y), row.data());
  }
  return match.matches() ? PixelCheck::pixels_meant : PixelCheck::other_pixels;
}

}  // namespace

PixelCheck tiff_output_pixels(const unsigned char* bytes, std::size_t size, const cv::Mat& meant, std::string& why) {
  MemoryTiff file{bytes, size, 0, {}};
  TIFF* tiff = open_memory_tiff(file);
  if (tiff == nullptr && file.out_of_memory) {
    why = "out of memory";
    return PixelCheck::failed;
  }
  if (tiff == nullptr) return PixelCheck::not_taken;
  std::vector<unsigned char> row;
  PixelCheck found = PixelCheck::failed;
  try {
    found = read_rows(tiff, meant, row);
  } catch (const std::bad_alloc&) {
    why = "out of memory";
    found = PixelCheck::failed;
  }
  TIFFClose(tiff);
  return found;
}

}  // namespace plumo
