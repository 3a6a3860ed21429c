// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/png_parallel_encoder.hpp"

#include <cstdint>
#include <cstring>
#include <new>

#include <tbb/parallel_for.h>
#include <zlib.h>

#include "photo_file/codecs/png_codec.hpp"
#include "photo_file/codecs/png_rle_deflate.hpp"

namespace plumo {

namespace {

// libpng's IDAT size: its compression buffer, PNG_ZBUF_SIZE.
constexpr std::size_t idat_bytes = 8192;
constexpr std::size_t smallest_parallel_bytes = std::size_t(1) << 20;

void put_be32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// One row as libpng filters it with SUB alone: the filter byte, then each byte less the one a
// pixel before, the colours in the file's order (RGB) as png_set_bgr gives them. An image one
// pixel wide has nothing to subtract, and libpng writes it unfiltered (filter byte 0).
void filter_row(const unsigned char* pixels, int width, int channels, unsigned char* out) {
  out[0] = width == 1 ? 0 : 1;
  unsigned char* row = out + 1;
  for (int x = 0; x < width; ++x) {
    const unsigned char* pixel = pixels + static_cast<std::size_t>(x) * channels;
    unsigned char* to = row + static_cast<std::size_t>(x) * channels;
    if (channels == 1) {
      to[0] = pixel[0];
    } else {
      to[0] = pixel[2];
      to[1] = pixel[1];
      to[2] = pixel[0];
      if (channels == 4) to[3] = pixel[3];
    }
  }
  const std::size_t bytes = static_cast<std::size_t>(width) * channels;
  for (std::size_t i = bytes; i-- > static_cast<std::size_t>(channels);) row[i] = static_cast<unsigned char>(row[i] - row[i - channels]);
}

bool encode_with_room(const cv::Mat& image, int channels, std::size_t row_bytes, std::size_t size,
                      std::vector<unsigned char>& encoded) {
  std::size_t filtered_bytes = size;
  PageStorage filtered_storage = take_page_storage(filtered_bytes);  // every byte is written
  unsigned char* const filtered = static_cast<unsigned char*>(filtered_storage.get());
  tbb::parallel_for(0, image.rows, [&](int y) {
    filter_row(image.ptr<unsigned char>(y), image.cols, channels, filtered + row_bytes * static_cast<std::size_t>(y));
  });
  const DeflatedRows stream = rle_deflate_rows(filtered, size, row_bytes);
  filtered_storage.reset();

  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  encoded.resize(sizeof signature);  // keeps the caller's room
  std::memcpy(encoded.data(), signature, sizeof signature);
  unsigned char header[13];
  put_be32(header, static_cast<std::uint32_t>(image.cols));
  put_be32(header + 4, static_cast<std::uint32_t>(image.rows));
  header[8] = 8;
  header[9] = channels == 1 ? 0 : channels == 3 ? 2 : 6;
  header[10] = header[11] = header[12] = 0;
  append_png_chunk(encoded, "IHDR", header, sizeof header);
  // The IDAT chunks laid out first, then filled and checksummed side by side.
  const std::size_t chunks = (stream.size + idat_bytes - 1) / idat_bytes;
  const std::size_t first = encoded.size();
  encoded.resize(first + stream.size + 12 * chunks);
  tbb::parallel_for(std::size_t(0), chunks, [&](std::size_t c) {
    const std::size_t from = c * idat_bytes;
    const std::size_t length = std::min(idat_bytes, stream.size - from);
    unsigned char* at = &encoded[first + c * (idat_bytes + 12)];
    put_be32(at, static_cast<std::uint32_t>(length));
    std::memcpy(at + 4, "IDAT", 4);
    std::memcpy(at + 8, stream.data() + from, length);
    put_be32(at + 8 + length, static_cast<std::uint32_t>(crc32_z(0L, at + 4, length + 4)));
  });
  append_png_chunk(encoded, "IEND", nullptr, 0);
  return true;
}

}  // namespace

bool encode_png_in_parallel(const cv::Mat& image, std::vector<unsigned char>& encoded) {
  const int channels = image.channels();
  if (image.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4) || image.dims != 2 ||
      image.rows <= 0 || image.cols <= 0 || image.data == nullptr) {
    return false;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(image.cols) * channels + 1;
  const std::size_t size = row_bytes * static_cast<std::size_t>(image.rows);
  if (size < smallest_parallel_bytes || !rle_deflate_matches_zlib()) return false;
  // Its buffers hold about twice the output; where they do not fit, libpng's, which hold
  // less, may still.
  try {
    return encode_with_room(image, channels, row_bytes, size, encoded);
  } catch (const std::bad_alloc&) {
    encoded.clear();
    return false;
  }
}

}  // namespace plumo
