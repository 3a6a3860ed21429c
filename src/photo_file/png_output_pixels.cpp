// SPDX-License-Identifier: Apache-2.0
// The PNG output's check: libpng decodes one row at a time into one row's buffer, with the
// transformations of the codecs' PNG decoder for the layouts plumo writes (8-bit RGB or RGBA,
// not interlaced); other layouts are left to the whole decode.
#include "photo_file/output_pixel_checks.hpp"

#include <cstdint>
#include <cstring>
#include <new>

#include <png.h>

#include "photo_file/oriented_rows.hpp"

namespace plumo {

namespace {

struct PngReading {
  const std::vector<unsigned char>* bytes;
  std::size_t offset = 0;
  bool out_of_memory = false;
};

[[noreturn]] void jump_back(png_structp png, png_const_charp message) {
  auto* reading = static_cast<PngReading*>(png_get_error_ptr(png));
  if (std::strstr(message, "memory") != nullptr || std::strstr(message, "Memory") != nullptr) {
    reading->out_of_memory = true;
  }
  png_longjmp(png, 1);
}

void no_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* reading = static_cast<PngReading*>(png_get_io_ptr(png));
  if (count > reading->bytes->size() - reading->offset) png_error(png, "the PNG data ends early");
  std::memcpy(out, reading->bytes->data() + reading->offset, count);
  reading->offset += count;
}

// Runs between the structures' creation and destruction, which the caller owns with every
// object the jump out of libpng passes over: nothing here needs a destructor.
PixelCheck read_rows(png_structp png, png_infop info, PngReading& reading, const cv::Mat& meant,
                     std::vector<unsigned char>& row) {
  if (setjmp(png_jmpbuf(png)) != 0) return PixelCheck::failed;
  png_set_read_fn(png, &reading, read_bytes);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr, nullptr);
  const bool has_alpha = colour_type == PNG_COLOR_TYPE_RGB_ALPHA;
  if (bit_depth != 8 || interlace != PNG_INTERLACE_NONE || (colour_type != PNG_COLOR_TYPE_RGB && !has_alpha) ||
      png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    return PixelCheck::not_taken;
  }
  if (std::uint64_t(width) * height > static_cast<std::uint64_t>(meant.total())) return PixelCheck::failed;
  // The codecs' decoder gives BGRA only when asked for alpha and the file has it: a BGRA image
  // meant and an RGB file differ, whatever their pixels.
  const bool four = meant.channels() == 4 && has_alpha;
  const bool same_channels = meant.channels() == (four ? 4 : 3);
  if (has_alpha && !four) png_set_strip_alpha(png);
  png_set_bgr(png);
  png_read_update_info(png, info);
  const std::size_t row_bytes = std::size_t(width) * (four ? 4 : 3);
  if (png_get_rowbytes(png, info) != row_bytes) return PixelCheck::not_taken;
  row.resize(row_bytes);
  OrientedRowMatch match(meant, static_cast<int>(width), static_cast<int>(height));
  // Every row is decoded even once the pixels differ: a file that cannot be decoded fails its
  // check as such, as the whole decode fails it.
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row.data(), nullptr);
    if (same_channels) match.take_row(static_cast<int>(y), row.data());
  }
  png_read_end(png, nullptr);
  return same_channels && match.matches() ? PixelCheck::pixels_meant : PixelCheck::other_pixels;
}

}  // namespace

PixelCheck check_png_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant, std::string& why) {
  PngReading reading{&encoded};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, jump_back, no_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    why = "out of memory";
    return PixelCheck::failed;
  }
  std::vector<unsigned char> row;
  PixelCheck found = PixelCheck::failed;
  try {
    found = read_rows(png, info, reading, meant, row);
  } catch (const std::bad_alloc&) {
    reading.out_of_memory = true;
    found = PixelCheck::failed;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (found == PixelCheck::failed && reading.out_of_memory) why = "out of memory";
  return found;
}

}  // namespace plumo
