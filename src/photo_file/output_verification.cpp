// SPDX-License-Identifier: Apache-2.0
#include "photo_file/output_verification.hpp"

#include "photo_file/codecs/image_codecs.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "photo_file/metadata/photo_metadata.hpp"
#include "photo_file/output_container_check.hpp"
#include "photo_file/output_pixel_checks.hpp"
#include "photo_file/photo_format.hpp"

namespace plumo {

namespace {

// JPEG always; WebP when its image chunk is the lossy "VP8 " one (after an optional "VP8X").
bool is_lossy(const std::vector<unsigned char>& encoded) {
  const PhotoFormat format = photo_format_of(encoded.data(), encoded.size());
  if (format == PhotoFormat::jpeg) return true;
  if (format != PhotoFormat::webp) return false;
  size_t at = 12;
  while (at + 8 <= encoded.size()) {
    const unsigned char* chunk = &encoded[at];
    if (std::memcmp(chunk, "VP8 ", 4) == 0) return true;
    if (std::memcmp(chunk, "VP8L", 4) == 0) return false;
    const size_t length = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (size_t(chunk[7]) << 24);
    if (length > encoded.size() - at - 8) break;
    at += 8 + length + (length & 1);
  }
  return true;  // unknown: only the size and channels can be asked
}

// The eight ways an orientation tag can ask a reader to turn the pixels.
cv::Mat oriented(const cv::Mat& image, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(image, out, 1); break;
    case 3: cv::flip(image, out, -1); break;
    case 4: cv::flip(image, out, 0); break;
    case 5: cv::transpose(image, out); break;
    case 6: cv::transpose(image, out); cv::flip(out, out, 1); break;
    case 7: cv::transpose(image, out); cv::flip(out, out, -1); break;
    case 8: cv::transpose(image, out); cv::flip(out, out, 0); break;
    default: out = image; break;
  }
  return out;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// What the check found, and when it could not decode the bytes, why.
enum class Decoded { pixels_meant, other_pixels, failed };

struct QuietJpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jump_out(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<QuietJpegErrors*>(cinfo->err)->jump, 1);
}

void no_output(j_common_ptr) {}

// A JPEG decoded one row at a time into one row's buffer: the whole scan data is read, as a
// viewer reads it, without a second image of the photograph's size. Only the size and the
// channels can be compared, the encoding being lossy. The caller owns every object that the
// jump out of libjpeg passes over.
Decoded decode_jpeg_rows(jpeg_decompress_struct& cinfo, QuietJpegErrors& errors,
                         const std::vector<unsigned char>& encoded, const cv::Mat& meant,
                         std::vector<JSAMPLE>& row, std::string& why) {
  if (setjmp(errors.jump) != 0) {
    if (errors.manager.msg_code != JERR_OUT_OF_MEMORY) return Decoded::other_pixels;
    why = "out of memory";
    return Decoded::failed;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, encoded.data(), static_cast<unsigned long>(encoded.size()));
  jpeg_read_header(&cinfo, TRUE);
  const int channels = cinfo.num_components == 1 ? 1 : 3;
  if (channels != meant.channels() || meant.depth() != CV_8U) return Decoded::other_pixels;
  const bool upright = int(cinfo.image_width) == meant.cols && int(cinfo.image_height) == meant.rows;
  const bool turned = int(cinfo.image_width) == meant.rows && int(cinfo.image_height) == meant.cols;
  if (!upright && !turned) return Decoded::other_pixels;
  jpeg_start_decompress(&cinfo);
  row.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.output_scanline < cinfo.output_height) {
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) return Decoded::other_pixels;
  }
  jpeg_finish_decompress(&cinfo);
  return Decoded::pixels_meant;
}

Decoded decode_and_compare(const std::vector<unsigned char>& encoded, const cv::Mat& meant, std::string& why) try {
  if (photo_format_of(encoded.data(), encoded.size()) == PhotoFormat::jpeg) {
    jpeg_decompress_struct cinfo{};
    QuietJpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jump_out;
    errors.manager.output_message = no_output;
    std::vector<JSAMPLE> row;
    const Decoded found = decode_jpeg_rows(cinfo, errors, encoded, meant, row, why);
    jpeg_destroy_decompress(&cinfo);
    return found;
  }
  // Plumo's outputs are 8-bit BGR or BGRA: as they were encoded, so they are decoded, without
  // a second image of their size where the format's library allows.
  const PhotoFormat format = photo_format_of(encoded.data(), encoded.size());
  PixelCheck checked = PixelCheck::not_taken;
  if (meant.depth() == CV_8U && (meant.channels() == 3 || meant.channels() == 4)) {
    if (format == PhotoFormat::png) checked = check_png_pixels(encoded, meant, why);
    if (format == PhotoFormat::tiff) checked = check_tiff_pixels(encoded, meant, why);
    if (format == PhotoFormat::webp) checked = check_webp_pixels(encoded, meant, is_lossy(encoded), why);
  }
  switch (checked) {
    case PixelCheck::pixels_meant: return Decoded::pixels_meant;
    case PixelCheck::other_pixels: return Decoded::other_pixels;
    case PixelCheck::failed: return Decoded::failed;
    case PixelCheck::not_taken: break;
  }
  cv::Mat decoded;
  const DecodedChannels channels = meant.channels() == 4 ? DecodedChannels::colour_and_alpha : DecodedChannels::colour;
  if (decode_photograph(encoded.data(), encoded.size(), channels, static_cast<std::uint64_t>(meant.total()),
                        decoded).status != DecodeStatus::decoded) {
    return Decoded::failed;
  }
  if (decoded.channels() != meant.channels() || decoded.depth() != meant.depth()) return Decoded::other_pixels;
  const bool lossy = is_lossy(encoded);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const cv::Size size = orientation >= 5 ? cv::Size(meant.rows, meant.cols) : meant.size();
    if (decoded.size() != size) continue;
    if (lossy) return Decoded::pixels_meant;
    if (same_pixels(decoded, oriented(meant, orientation))) return Decoded::pixels_meant;
  }
  return Decoded::other_pixels;
} catch (const std::bad_alloc&) {
  why = "out of memory";
  return Decoded::failed;
} catch (const cv::Exception& error) {
  why = error.code == cv::Error::StsNoMem ? "out of memory" : "";
  return Decoded::failed;
} catch (const std::exception&) {
  return Decoded::failed;
}

}  // namespace

bool encoded_gives_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant) {
  std::string why;
  return decode_and_compare(encoded, meant, why) == Decoded::pixels_meant;
}

MetadataReport add_checked_metadata(const PhotoMetadata& metadata, std::vector<unsigned char>& encoded,
                                 const cv::Mat& image) {
  // Nothing to put in: the bytes stay as they are, and no copy of them is kept for nothing.
  if (!metadata.carries_anything()) return metadata.apply_to(encoded, image.size());
  std::vector<unsigned char> plain = encoded;
  const MetadataReport report = metadata.apply_to(encoded, image.size());
  if (encoded == plain) return report;
  const std::string container = output_container_fault(encoded);
  if (!container.empty()) {
    encoded.swap(plain);
    return MetadataReport{"the metadata made the output's file invalid (" + container + "): written without it", ""};
  }
  std::string why;
  const Decoded found = decode_and_compare(encoded, image, why);
  if (found == Decoded::pixels_meant) return report;
  // A decoder that could not run (its memory, most often) says nothing of the metadata: the
  // encoder's own bytes are then tried the same way before the metadata is blamed.
  std::string plain_why;
  const bool check_failed = found == Decoded::failed && decode_and_compare(plain, image, plain_why) == Decoded::failed;
  encoded.swap(plain);
  if (check_failed) {
    const std::string cause = !why.empty() ? why : !plain_why.empty() ? plain_why : "its decoder failed";
    return MetadataReport{"the output could not be decoded for its check (" + cause + "): written without the metadata", ""};
  }
  return MetadataReport{"the metadata made the output unreadable: written without it", ""};
}

}  // namespace plumo
