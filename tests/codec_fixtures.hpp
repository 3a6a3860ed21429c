// SPDX-License-Identifier: Apache-2.0
// Test files for the codecs, made with libjpeg and libpng themselves so that every variant the
// decoders must take (progressive, restarts, CMYK, subsampling, every PNG bit depth, palettes,
// tRNS, interlacing) exists without a sample file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include <opencv2/core.hpp>

namespace plumo_test {

using Bytes = std::vector<unsigned char>;

// A photograph-like image: smooth gradients, an edge and noise, the same for the same seed.
inline cv::Mat photo_like(int width, int height, int channels, int seed, int depth = CV_8U) {
  cv::Mat image(height, width, CV_MAKETYPE(depth, channels));
  cv::RNG random(static_cast<std::uint64_t>(seed) * 7919 + 17);
  const double top = depth == CV_16U ? 65535.0 : 255.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        double value = top * (0.15 + 0.6 * (x + 1.0) / (width + 1.0) * (c % 2 ? 1.0 : (y + 1.0) / (height + 1.0)));
        if (x > width / 2 && y < height / 3) value = top * 0.9 - value * 0.3;
        value += random.gaussian(top * 0.04);
        value = std::min(top, std::max(0.0, value));
        if (depth == CV_16U) {
          image.ptr<std::uint16_t>(y)[x * channels + c] = static_cast<std::uint16_t>(value);
        } else {
          image.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
  return image;
}

// ---------------------------------------------------------------- JPEG

struct JpegSettings {
  J_COLOR_SPACE stored = JCS_YCbCr;  // JCS_GRAYSCALE, JCS_YCbCr, JCS_RGB, JCS_CMYK, JCS_YCCK
  int luma_h = 2, luma_v = 2;        // sampling of the first component (the others are 1x1)
  bool progressive = false;
  int restart_rows = 0;
  int quality = 90;
  bool arithmetic = false;
  std::vector<std::pair<int, Bytes>> markers;  // written after the header: (JPEG_APP0 + n, content)
};

[[noreturn]] inline void throw_jpeg_error(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  throw std::runtime_error(text);
}

// `image`: 8-bit with 1 channel for grey, 3 (R, G, B order) or 4 (C, M, Y, K) otherwise.
inline Bytes make_jpeg(const cv::Mat& image, const JpegSettings& settings) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = throw_jpeg_error;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = static_cast<JDIMENSION>(image.cols);
  cinfo.image_height = static_cast<JDIMENSION>(image.rows);
  cinfo.input_components = image.channels();
  cinfo.in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : image.channels() == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, settings.stored);
  jpeg_set_quality(&cinfo, settings.quality, TRUE);
  if (cinfo.num_components > 1) {
    cinfo.comp_info[0].h_samp_factor = settings.luma_h;
    cinfo.comp_info[0].v_samp_factor = settings.luma_v;
    for (int c = 1; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  if (settings.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_in_rows = settings.restart_rows;
  cinfo.arith_code = settings.arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  for (const auto& [marker, content] : settings.markers) {
    jpeg_write_marker(&cinfo, marker, content.data(), static_cast<unsigned>(content.size()));
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(image.ptr<JSAMPLE>(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes(buffer, buffer + length);
  std::free(buffer);
  return bytes;
}

// A little-endian TIFF block as an EXIF APP1 carries it: one IFD with the Orientation and an
// ImageDescription.
inline Bytes exif_tiff_block(const std::string& description) {
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
  auto put16 = [&tiff](unsigned value) { tiff.push_back(value & 0xff); tiff.push_back(value >> 8 & 0xff); };
  auto put32 = [&](unsigned value) { put16(value & 0xffff); put16(value >> 16); };
  const unsigned text_offset = 8 + 2 + 2 * 12 + 4;
  put16(0x010e); put16(2); put32(static_cast<unsigned>(description.size() + 1)); put32(text_offset);
  put16(0x0112); put16(3); put32(1); put16(1); put16(0);
  put32(0);
  tiff.insert(tiff.end(), description.begin(), description.end());
  tiff.push_back(0);
  return tiff;
}

// An XMP packet as a JPEG's APP1 carries it after its namespace.
inline std::string xmp_packet(const std::string& title) {
  return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"" + title +
         "\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// A small ICC profile (its header and an empty tag table) as a JPEG's APP2 carries it.
inline Bytes icc_profile() {
  Bytes profile(132, 0);
  profile[3] = 132;
  // Device class, colour space, connection space, signature.
  std::memcpy(&profile[12], "mntr", 4);
  std::memcpy(&profile[16], "RGB ", 4);
  std::memcpy(&profile[20], "XYZ ", 4);
  std::memcpy(&profile[36], "acsp", 4);
  profile[8] = 4, profile[9] = 0x20;  // version 4.2
  return profile;
}

// ---------------------------------------------------------------- PNG

struct PngSettings {
  int colour_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk: palette alphas, or one transparent grey or colour
};

[[noreturn]] inline void throw_png_error(png_structp, png_const_charp message) {
  throw std::runtime_error(message);
}

inline void append_png_bytes(png_structp png, png_bytep data, png_size_t count) {
  Bytes* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

inline void flush_png(png_structp) {}

// A PNG of `width` x `height` whose samples come from `seed`: the sample values of its colour
// type and bit depth, a palette of 2^depth entries (at most 256) for palette images.
inline Bytes make_png(int width, int height, const PngSettings& settings, int seed) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, throw_png_error, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes bytes;
  png_set_write_fn(png, &bytes, append_png_bytes, flush_png);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), settings.bit_depth,
               settings.colour_type, settings.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  cv::RNG random(static_cast<std::uint64_t>(seed) * 104729 + 3);
  const int levels = 1 << settings.bit_depth;
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;
  if (settings.colour_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < std::min(levels, 256); ++i) {
      palette.push_back(png_color{static_cast<png_byte>(random.uniform(0, 256)),
                                  static_cast<png_byte>(random.uniform(0, 256)),
                                  static_cast<png_byte>(random.uniform(0, 256))});
      palette_alpha.push_back(static_cast<png_byte>(i % 3 == 0 ? 0 : random.uniform(0, 256)));
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  png_color_16 transparent{};
  if (settings.transparency) {
    if (settings.colour_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(png, info, palette_alpha.data(), static_cast<int>(palette_alpha.size()) / 2, nullptr);
    } else {
      transparent.gray = transparent.red = transparent.green = transparent.blue = 0;
      png_set_tRNS(png, info, nullptr, 1, &transparent);
    }
  }
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  const int bits_per_pixel = channels * settings.bit_depth;
  const std::size_t row_bytes = (std::size_t(width) * bits_per_pixel + 7) / 8;
  std::vector<Bytes> rows(static_cast<std::size_t>(height), Bytes(row_bytes));
  for (int y = 0; y < height; ++y) {
    Bytes& row = rows[static_cast<std::size_t>(y)];
    if (settings.bit_depth < 8) {
      for (int x = 0; x < width; ++x) {
        // A gradient with noise, and some samples of 0 (the transparent grey and palette entry).
        int value = (x * levels / std::max(1, width) + random.uniform(0, 2)) % levels;
        if ((x + y) % 5 == 0) value = 0;
        const int shift = 8 - settings.bit_depth * (x % (8 / settings.bit_depth) + 1);
        row[static_cast<std::size_t>(x * settings.bit_depth / 8)] |= static_cast<png_byte>(value << shift);
      }
    } else {
      const int sample_bytes = settings.bit_depth / 8;
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < channels; ++c) {
          int value = (x * 251 / std::max(1, width) + y * 3 + c * 40 + random.uniform(0, 9)) & 255;
          if ((x + y) % 7 == 0 && c < 3) value = 0;
          const std::size_t at = (std::size_t(x) * channels + c) * sample_bytes;
          row[at] = static_cast<png_byte>(value);
          if (sample_bytes == 2) row[at + 1] = static_cast<png_byte>(random.uniform(0, 256) * (value != 0));
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (Bytes& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// ---------------------------------------------------------------- ICC

inline void put_be32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

// A small well-formed RGB display profile: header, the media white point, then bytes that do
// not compress away.
inline std::string display_profile(const char* colour_space = "RGB ") {
  constexpr uint32_t size = 512;
  std::string icc;
  put_be32(icc, size);
  icc += "test";
  put_be32(icc, 0x02100000);
  icc += std::string("mntr") + colour_space + "XYZ ";
  icc.resize(36, '\0');
  icc += "acsp";
  icc.resize(68, '\0');
  for (uint32_t v : {0x0000f6d6u, 0x00010000u, 0x0000d32du}) put_be32(icc, v);
  icc.resize(128, '\0');
  put_be32(icc, 1);
  icc += "wtpt";
  put_be32(icc, 144);
  put_be32(icc, 20);
  icc += std::string("XYZ \0\0\0\0", 8);
  for (uint32_t v : {0x0000f351u, 0x00010000u, 0x000116ccu}) put_be32(icc, v);
  uint32_t state = 12345;
  while (icc.size() < size) {
    state = state * 1103515245u + 12345u;
    icc += static_cast<char>(state >> 24);
  }
  return icc;
}

}  // namespace plumo_test
