// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/png_codec.hpp"

#include <cstring>
#include <new>

#include <png.h>
#include <zlib.h>

namespace plumo {

namespace {

// An image of rows and columns with its pixels, told without cv::Mat::empty(), which lives in
// OpenCV's library: the decoding process links this file without it.
bool has_pixels(const cv::Mat& image) {
  // A default cv::Mat has dims 0 and fails here; so does one of more than two dimensions, and so
  // does one with no rows, no columns or no data.
  return image.dims == 2 && image.rows > 0 && image.cols > 0 && image.data != nullptr;
}

// Later warnings are dropped, so a file that raises warnings without end cannot grow the list
// without bound.
constexpr std::size_t max_kept_warnings = 16;

// libpng's errors end in its jump back to the codec, its warnings are kept as text; the
// callbacks never let a C++ exception through libpng's C frames.
struct Messages {
  // The caller's error text. Every error ends in a jump, so each run leaves at most one message
  // here.
  std::string* error = nullptr;
  // Null for the encoder, whose warnings are not kept.
  std::vector<std::string>* warnings = nullptr;
};

// libpng's error callback must not return: it stores the message and jumps back to the setjmp in
// run_decoder or run_encoder. When the copy runs out of memory, the error text keeps what it held.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  Messages* messages = static_cast<Messages*>(png_get_error_ptr(png));
  try {
    *messages->error = message;
  } catch (const std::bad_alloc&) {
  }
  // The value 1 makes that setjmp return nonzero, so the run takes its failure branch.
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
  Messages* messages = static_cast<Messages*>(png_get_error_ptr(png));
  // A null list (the encoder) or a full one ends the call before any allocation.
  if (messages->warnings == nullptr || messages->warnings->size() >= max_kept_warnings) return;
  try {
    messages->warnings->push_back(message);
  } catch (const std::bad_alloc&) {
  }
}

struct MemorySource {
  const unsigned char* bytes;
  std::size_t size;
  std::size_t offset;
};

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
  MemorySource* source = static_cast<MemorySource*>(png_get_io_ptr(png));
  // Comparing against what is left, not offset + count, cannot wrap, since offset never passes
  // size. With size 100, offset 96 and count 8, 8 > 4 raises the error.
  if (count > source->size - source->offset) png_error(png, "the PNG data ends early");
  std::memcpy(out, source->bytes + source->offset, count);
  source->offset += count;
}

// The decoding after the structures' creation, which the caller destroys; no C++ object lives in
// this frame across the jump.
void run_decoder(png_structp png, png_infop info, MemorySource& source, DecodedChannels wanted,
                 std::uint64_t max_pixels, const DestinationChooser& choose, DecodeOutcome& outcome) {
  // Reached again on any libpng error. The status becomes unreadable even when shape, too_large or
  // pixels were already set, and outcome.error holds libpng's message.
  if (setjmp(png_jmpbuf(png)) != 0) {
    outcome.status = DecodeStatus::unreadable;
    return;
  }
  png_set_read_fn(png, &source, read_bytes);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, nullptr, nullptr, nullptr);
  bool alpha = false;
  // Alpha is given only when it is asked for and the file has it. An RGB or palette image counts
  // when it has a tRNS entry; grey with tRNS stays without alpha.
  if (wanted == DecodedChannels::colour_and_alpha) {
    if (colour_type & PNG_COLOR_MASK_ALPHA) {
      alpha = true;
    } else if (colour_type == PNG_COLOR_TYPE_RGB || colour_type == PNG_COLOR_TYPE_PALETTE) {
      png_bytep transparency = nullptr;
      int transparent_entries = 0;
      png_color_16p transparent_colour = nullptr;
      png_get_tRNS(png, info, &transparency, &transparent_entries, &transparent_colour);
      alpha = transparent_entries > 0;
    }
  }
  outcome.shape.width = static_cast<int>(width);
  outcome.shape.height = static_cast<int>(height);
  outcome.shape.channels = alpha ? 4 : 3;
  // The 64-bit product cannot overflow for any pair of 32-bit sizes; the shape is already set, so
  // the caller learns the size it refused.
  if (std::uint64_t(width) * height > max_pixels) {
    outcome.status = DecodeStatus::too_large;
    return;
  }
  // OpenCV's transformations, in its order.
  if (bit_depth == 16) png_set_strip_16(png);
  if (alpha) {
    png_set_tRNS_to_alpha(png);
  } else {
    png_set_strip_alpha(png);
  }
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((colour_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colour_type & PNG_COLOR_MASK_COLOR) {
    png_set_bgr(png);
  } else {
    png_set_gray_to_rgb(png);
  }
  // One pass for a plain image, seven for an Adam7 one; each pass reads every row.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // After the transformations each row must be exactly the shape's bytes and channels, so that
  // every png_read_row fits in a destination row.
  if (png_get_rowbytes(png, info) != outcome.shape.row_bytes() ||
      png_get_channels(png, info) != outcome.shape.channels) {
    outcome.error = "the PNG decoder's output differs from the declared image";
    return;
  }
  // The destination is chosen only once the shape is final and within the pixel limit.
  const PixelDestination destination = choose(outcome.shape);
  if (destination.pixels == nullptr || destination.stride < outcome.shape.row_bytes()) {
    outcome.status = DecodeStatus::declined;
    return;
  }
  // An interlaced image is rebuilt in place over its passes, as png_read_image does.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, destination.pixels + destination.stride * y, nullptr);
    }
  }
  // Reads the chunks after the image data. An error there still jumps to unreadable, though the
  // pixels are already written.
  png_read_end(png, nullptr);
  outcome.status = DecodeStatus::decoded;
}

struct MemoryTarget {
  std::vector<unsigned char>* bytes;
};

void write_bytes(png_structp png, png_bytep data, png_size_t count) {
  MemoryTarget* target = static_cast<MemoryTarget*>(png_get_io_ptr(png));
  // png_error is not called inside the catch: its jump would leave the handler without ending the
  // exception.
  bool stored = true;
  try {
    target->bytes->insert(target->bytes->end(), data, data + count);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  // The jump back to the codec is taken once the exception is over.
  if (!stored) png_error(png, "out of memory for the encoded PNG");
}

// Nothing to flush: every byte is already in the vector.
void flush_nothing(png_structp) {}

bool run_encoder(png_structp png, png_infop info, const cv::Mat& image, MemoryTarget& target) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_write_fn(png, &target, write_bytes, flush_nothing);
  // The Sub filter, the fastest zlib level and run-length matching favour speed over size.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  const int channels = image.channels();
  // encode_png lets only 1, 3 or 4 channels through, so anything other than 1 or 3 here is 4.
  const int colour_type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                          : channels == 3 ? PNG_COLOR_TYPE_RGB
                                          : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows),
               image.depth() == CV_16U ? 16 : 8, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // OpenCV's rows are BGR or BGRA; libpng swaps them to the file's RGB order as it writes. Grey
  // rows are unaffected.
  png_set_bgr(png);
  if (image.depth() == CV_16U) png_set_swap(png);  // the samples in memory are little-endian
  for (int y = 0; y < image.rows; ++y) png_write_row(png, image.ptr<png_byte>(y));
  png_write_end(png, info);
  return true;
}

}  // namespace

DecodeOutcome decode_png(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                         std::uint64_t max_pixels, const DestinationChooser& choose_destination) {
  DecodeOutcome outcome;
  // The messages live in this frame, which the jump never leaves, so on_error may write through
  // them.
  Messages messages{&outcome.error, &outcome.warnings};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    outcome.error = "out of memory for the PNG decoder";
    return outcome;
  }
  MemorySource source{bytes, size, 0};
  run_decoder(png, info, source, channels, max_pixels, choose_destination, outcome);
  // Runs after both a normal return and a jump out of run_decoder, freeing both structures.
  png_destroy_read_struct(&png, &info, nullptr);
  return outcome;
}

bool encode_png(const cv::Mat& image, std::vector<unsigned char>& encoded, std::string& error) {
  const int channels = image.channels();
  // Checked before any libpng structure exists, so a refused image costs no allocation.
  if ((image.depth() != CV_8U && image.depth() != CV_16U) ||
      (channels != 1 && channels != 3 && channels != 4) || !has_pixels(image)) {
    error = "the PNG encoder takes 8- or 16-bit grey, BGR or BGRA images";
    return false;
  }
  Messages messages{&error, nullptr};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &messages, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = "out of memory for the PNG encoder";
    return false;
  }
  // Into the caller's buffer, which keeps the room it was given (in large pages, for the
  // output): a buffer grown from nothing costs copies and a fault for every page it passes.
  encoded.clear();
  MemoryTarget target{&encoded};
  const bool written = run_encoder(png, info, image, target);
  png_destroy_write_struct(&png, &info);
  // A failed run may have written part of a file; the buffer is left empty so no partial PNG is
  // taken as output.
  if (!written) encoded.clear();
  return written;
}

// Appends a chunk of 12 + size bytes: the length, the four-letter type, the data and a CRC over
// the type and the data.
void append_png_chunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + 12 + size);
  unsigned char* chunk = &out[at];
  const auto put_be32 = [](unsigned char* to, std::uint32_t value) {
    // Most significant byte first: 13 is written as 00 00 00 0D.
    for (int i = 0; i < 4; ++i) to[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  };
  put_be32(chunk, static_cast<std::uint32_t>(size));
  std::memcpy(chunk + 4, type, 4);
  if (size > 0) std::memcpy(chunk + 8, data, size);
  // zlib's crc32_z takes a size_t length, so large chunks need no narrowing before the checksum.
  put_be32(chunk + 8 + size, static_cast<std::uint32_t>(crc32_z(0L, chunk + 4, size + 4)));
}

}  // namespace plumo
