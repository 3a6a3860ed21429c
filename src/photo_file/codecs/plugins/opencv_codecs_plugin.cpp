// SPDX-License-Identifier: Apache-2.0
// libplumo_opencv_codecs.so: OpenCV's image codecs behind C functions, so that only a process
// that meets a format of theirs maps libopencv_imgcodecs and its dependencies. The decoding
// gives the caller's buffer its pixels here, so that the decoding process, which calls it,
// holds no OpenCV of its own; the checks of a TIFF or WebP output's container and pixels are
// here with the libraries that wrote it.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include <opencv2/imgcodecs.hpp>
#include <webp/demux.h>

#include "photo_file/codecs/codec_plugin_interface.hpp"
#include "photo_file/codecs/plugins/memory_tiff.hpp"
#include "photo_file/codecs/plugins/output_pixels.hpp"
#include "photo_file/private_folder.hpp"

namespace {

using plumo::DecodedChannels;
using plumo::DecodeOutcome;
using plumo::DecodeStatus;

bool is_tiff(const unsigned char* bytes, std::size_t size) {
  return size >= 4 && (std::memcmp(bytes, "II*\0", 4) == 0 || std::memcmp(bytes, "MM\0*", 4) == 0);
}

// cv::imdecode of `bytes` with `imread_flags` into `decoded`, false with the reason in `error`.
bool imdecode(const unsigned char* bytes, std::size_t size, int imread_flags, cv::Mat& decoded, std::string& error) {
  if (size == 0 || size > std::size_t(INT_MAX)) {
    error = "no data, or more than OpenCV's decoders take";
    return false;
  }
  try {
    const cv::Mat data(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(bytes));
    decoded = cv::imdecode(data, imread_flags);
    if (decoded.empty()) {
      error = "OpenCV's image codecs cannot read the data";
      return false;
    }
    return true;
  } catch (const std::exception& failure) {
    error = failure.what();
  } catch (...) {
    error = "OpenCV's image codecs failed";
  }
  return false;
}

// The two ways OpenCV's decoders narrow 16-bit samples to 8 bits: libpng and OpenJPEG keep the
// high byte, libtiff rounds to the nearest of 255 steps.
enum class Narrowing { high_byte, nearest };

std::uint8_t narrow(std::uint16_t sample, Narrowing rule) {
  if (rule == Narrowing::high_byte) return static_cast<std::uint8_t>(sample >> 8);
  return static_cast<std::uint8_t>((std::uint32_t(sample) * 255 + 32767) / 65535);
}

bool reproduces_colour(const cv::Mat& deep, const cv::Mat& colour, Narrowing rule) {
  for (int y = 0; y < deep.rows; ++y) {
    const std::uint16_t* in = deep.ptr<std::uint16_t>(y);
    const std::uint8_t* out = colour.ptr<std::uint8_t>(y);
    for (int x = 0; x < deep.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        if (narrow(in[4 * x + c], rule) != out[3 * x + c]) return false;
      }
    }
  }
  return true;
}

// The alpha of OpenCV's unchanged decoding `stored` beside its colour decoding, narrowed by the
// rule that gives the colour decoding's samples (libtiff's tried first for a TIFF file, where
// both rules may fit a black-and-white image); empty when there is none.
cv::Mat alpha_beside(const cv::Mat& stored, const cv::Mat& colour, bool tiff) {
  if (stored.channels() != 4 || stored.size() != colour.size()) return cv::Mat();
  cv::Mat alpha;
  if (stored.depth() == CV_8U) {
    cv::extractChannel(stored, alpha, 3);
    return alpha;
  }
  if (stored.depth() != CV_16U) return cv::Mat();
  const Narrowing first = tiff ? Narrowing::nearest : Narrowing::high_byte;
  const Narrowing second = tiff ? Narrowing::high_byte : Narrowing::nearest;
  for (const Narrowing rule : {first, second}) {
    if (!reproduces_colour(stored, colour, rule)) continue;
    alpha.create(stored.size(), CV_8UC1);
    for (int y = 0; y < stored.rows; ++y) {
      const std::uint16_t* in = stored.ptr<std::uint16_t>(y);
      std::uint8_t* out = alpha.ptr<std::uint8_t>(y);
      for (int x = 0; x < stored.cols; ++x) out[x] = narrow(in[4 * x + 3], rule);
    }
    return alpha;
  }
  return cv::Mat();
}

// The formats whose unchanged decoding by OpenCV gives, for 8-bit samples, the colour decoding's
// BGR as they are, with the alpha beside them when there is one: TIFF (grey, palette, CMYK and
// bilevel files read through libtiff's RGBA interface either way), JPEG 2000 and WebP.
// For these one decoding gives both.
bool unchanged_holds_colour(const unsigned char* bytes, std::size_t size) {
  static const unsigned char jpeg2000_box[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
  static const unsigned char jpeg2000_stream[4] = {0xff, 0x4f, 0xff, 0x51};
  const bool webp = size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0;
  return is_tiff(bytes, size) || webp || (size >= 12 && std::memcmp(bytes, jpeg2000_box, 12) == 0) ||
         (size >= 4 && std::memcmp(bytes, jpeg2000_stream, 4) == 0);
}

// The colour decoding's image taken from the unchanged one `stored` where it holds it as it is
// (see unchanged_holds_colour): BGR, BGRA, or a TIFF's grey. False for any other.
bool holds_colour_as_is(const cv::Mat& stored, bool tiff) {
  if (stored.depth() != CV_8U) return false;
  return stored.channels() == 3 || stored.channels() == 4 || (tiff && stored.channels() == 1);
}

void decode(const unsigned char* bytes, std::size_t size, const plumo::PluginDecodeRequest& request,
            DecodeOutcome& outcome) {
  const bool tiff = is_tiff(bytes, size);
  // With alpha asked for, the unchanged decoding comes first: where it holds the colour too,
  // it is the only one.
  cv::Mat stored;
  if (request.channels == DecodedChannels::colour_and_alpha) {
    std::string no_alpha;
    if (!imdecode(bytes, size, cv::IMREAD_UNCHANGED, stored, no_alpha)) stored.release();
  }
  const bool one_decoding = !stored.empty() && unchanged_holds_colour(bytes, size) && holds_colour_as_is(stored, tiff);
  cv::Mat colour;
  if (!one_decoding) {
    if (!imdecode(bytes, size, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, colour, outcome.error)) {
      // OpenCV's check of the header against its limits (the pixel limit set by the loader).
      if (outcome.error.find("validateInputImageSize") != std::string::npos) outcome.status = DecodeStatus::too_large;
      return;
    }
    if (colour.type() != CV_8UC3) {
      outcome.error = "OpenCV's image codecs gave no 8-bit colour image";
      return;
    }
  }
  const cv::Size image_size = one_decoding ? stored.size() : colour.size();
  outcome.shape = plumo::ImageShape{image_size.width, image_size.height, 3};
  if (std::uint64_t(image_size.width) * std::uint64_t(image_size.height) > request.max_pixels) {
    outcome.status = DecodeStatus::too_large;
    return;
  }
  cv::Mat alpha;
  if (!one_decoding && !stored.empty()) alpha = alpha_beside(stored, colour, tiff);
  const bool with_alpha = one_decoding ? stored.channels() == 4 : !alpha.empty();
  if (with_alpha) outcome.shape.channels = 4;
  const plumo::PixelDestination destination = (*request.choose_destination)(outcome.shape);
  if (destination.pixels == nullptr || destination.stride < outcome.shape.row_bytes()) {
    outcome.status = DecodeStatus::declined;
    return;
  }
  cv::Mat target(image_size.height, image_size.width, with_alpha ? CV_8UC4 : CV_8UC3, destination.pixels,
                 destination.stride);
  if (one_decoding && stored.channels() == 1) {
    // Each grey sample as three, as the colour decoding gives it (without imgproc, which this
    // plugin does not link).
    for (int y = 0; y < stored.rows; ++y) {
      const std::uint8_t* grey = stored.ptr<std::uint8_t>(y);
      std::uint8_t* bgr = target.ptr<std::uint8_t>(y);
      for (int x = 0; x < stored.cols; ++x) bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = grey[x];
    }
  } else if (one_decoding) {
    stored.copyTo(target);
  } else if (alpha.empty()) {
    colour.copyTo(target);
  } else {
    const cv::Mat planes[] = {colour, alpha};
    const int from_to[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(planes, 2, &target, 1, from_to, 4);
  }
  outcome.status = DecodeStatus::decoded;
}

}  // namespace

PLUMO_CODEC_PLUGIN_EXPORT const char* plumo_codec_plugin_interface() { return PLUMO_CODEC_PLUGIN_INTERFACE; }

PLUMO_CODEC_PLUGIN_EXPORT void plumo_opencv_decode(const unsigned char* bytes, std::size_t size,
                                                   const plumo::PluginDecodeRequest* request,
                                                   plumo::DecodeOutcome* outcome) {
  try {
    decode(bytes, size, *request, *outcome);
  } catch (const std::bad_alloc&) {
    outcome->status = DecodeStatus::out_of_memory;
  } catch (const cv::Exception& failure) {
    outcome->status = failure.code == cv::Error::StsNoMem ? DecodeStatus::out_of_memory : DecodeStatus::unreadable;
    outcome->error = failure.what();
  } catch (const std::exception& failure) {
    outcome->status = DecodeStatus::unreadable;
    outcome->error = failure.what();
  } catch (...) {
    outcome->status = DecodeStatus::unreadable;
    outcome->error = "OpenCV's image codecs failed";
  }
}

namespace {

// The encoders that OpenCV lets write only files: cv::imencode would write theirs in /tmp
// and read it back. cv::imwrite into a folder of this process's own writes the same bytes.
bool writes_only_files(const char* extension) {
  std::string lower = extension;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : {".jp2", ".exr", ".hdr", ".pic", ".pfm", ".sr", ".ras"}) {
    if (lower == known) return true;
  }
  return false;
}

bool encode_through_own_folder(const char* extension, const cv::Mat& image, std::vector<unsigned char>& encoded,
                               std::string& error) {
  const plumo::PrivateFolder folder;
  if (!folder.made()) {
    error = "no folder of its own could be made in " + folder.base() + " for the encoder's file: " +
            std::strerror(folder.error());
    return false;
  }
  const std::string path = folder.path() + "/output" + extension;
  if (!cv::imwrite(path, image)) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  encoded.clear();
  unsigned char chunk[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) encoded.insert(encoded.end(), chunk, chunk + got);
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  return read;
}

}  // namespace

PLUMO_CODEC_PLUGIN_EXPORT bool plumo_opencv_encode(const char* extension, const cv::Mat* image,
                                                   std::vector<unsigned char>* encoded,
                                                   std::string* error) {
  try {
    const bool written = writes_only_files(extension) ? encode_through_own_folder(extension, *image, *encoded, *error)
                                                      : cv::imencode(extension, *image, *encoded);
    if (written) return true;
    if (!error->empty()) return false;
    *error = std::string("OpenCV's image codecs cannot write ") + extension;
  } catch (const std::exception& failure) {
    *error = failure.what();
  } catch (...) {
    *error = "OpenCV's image codecs failed";
  }
  return false;
}

// ---------------------------------------------------------------- the containers' checks

namespace {

using plumo::MemoryTiff;

std::string tiff_fault(const unsigned char* bytes, std::size_t size) {
  MemoryTiff file{bytes, size, 0, {}};
  TIFF* tiff = plumo::open_memory_tiff(file);
  if (tiff == nullptr && file.out_of_memory) return "";  // nothing known against the file
  if (tiff == nullptr) return file.error.empty() ? "a TIFF that libtiff cannot open" : file.error;
  std::uint64_t exif_directory = 0;
  if (TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif_directory) == 1 && exif_directory != 0) {
    TIFFReadEXIFDirectory(tiff, exif_directory);
    TIFFSetDirectory(tiff, 0);
  }
  for (int directories = 1; directories < 1000 && TIFFReadDirectory(tiff) == 1; ++directories) {
  }
  TIFFClose(tiff);
  return file.error;
}

}  // namespace

PLUMO_CODEC_PLUGIN_EXPORT bool plumo_tiff_container_check(const unsigned char* bytes, std::size_t size,
                                                          std::string* fault) {
  try {
    *fault = tiff_fault(bytes, size);
  } catch (const std::exception& failure) {
    *fault = std::string("the TIFF check failed: ") + failure.what();
  }
  return fault->empty();
}

PLUMO_CODEC_PLUGIN_EXPORT bool plumo_webp_container_check(const unsigned char* bytes, std::size_t size,
                                                          std::string* fault) {
  // The demuxer stops at the first chunk that does not belong (a second VP8X among them).
  const WebPData data = {bytes, size};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  WebPDemuxer* demuxer = WebPDemuxPartial(&data, &state);
  if (demuxer != nullptr) WebPDemuxDelete(demuxer);
  if (state == WEBP_DEMUX_DONE) return true;
  *fault = "a WebP chunk layout that libwebp refuses";
  return false;
}

// ---------------------------------------------------------------- the pixels' checks

namespace {

// `meant` as the image it describes, over its rows (never written through).
cv::Mat meant_image(const plumo::MeantPixels& meant) {
  return cv::Mat(meant.height, meant.width, CV_8UC(meant.channels), const_cast<unsigned char*>(meant.pixels),
                 meant.stride);
}

}  // namespace

PLUMO_CODEC_PLUGIN_EXPORT plumo::PixelCheck plumo_tiff_pixel_check(const unsigned char* bytes, std::size_t size,
                                                                   const plumo::MeantPixels* meant, bool,
                                                                   std::string* why) {
  try {
    return plumo::tiff_output_pixels(bytes, size, meant_image(*meant), *why);
  } catch (const std::bad_alloc&) {
    *why = "out of memory";
    return plumo::PixelCheck::failed;
  } catch (const std::exception&) {
    return plumo::PixelCheck::not_taken;  // the whole decode gives its reason
  }
}

PLUMO_CODEC_PLUGIN_EXPORT plumo::PixelCheck plumo_webp_pixel_check(const unsigned char* bytes, std::size_t size,
                                                                   const plumo::MeantPixels* meant, bool lossy,
                                                                   std::string* why) {
  try {
    return plumo::webp_output_pixels(bytes, size, meant_image(*meant), lossy, *why);
  } catch (const std::bad_alloc&) {
    *why = "out of memory";
    return plumo::PixelCheck::failed;
  } catch (const std::exception&) {
    return plumo::PixelCheck::not_taken;
  }
}
