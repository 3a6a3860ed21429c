// SPDX-License-Identifier: Apache-2.0
// libplumo_opencv_codecs.so: OpenCV's image codecs behind C functions, so that only a process
// that meets a format of theirs maps libopencv_imgcodecs and its dependencies. The decoding
// gives the caller's buffer its pixels here, so that the decoding process, which calls it,
// holds no OpenCV of its own; the checks of a TIFF or WebP output's container are here with
// the libraries that wrote it.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>
#include <webp/demux.h>

#include "photo_file/codecs/codec_plugin_interface.hpp"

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

void decode(const unsigned char* bytes, std::size_t size, const plumo::PluginDecodeRequest& request,
            DecodeOutcome& outcome) {
  cv::Mat colour;
  if (!imdecode(bytes, size, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, colour, outcome.error)) {
    // OpenCV's check of the header against its limits (the pixel limit set by the loader).
    if (outcome.error.find("validateInputImageSize") != std::string::npos) outcome.status = DecodeStatus::too_large;
    return;
  }
  if (colour.type() != CV_8UC3) {
    outcome.error = "OpenCV's image codecs gave no 8-bit colour image";
    return;
  }
  outcome.shape = plumo::ImageShape{colour.cols, colour.rows, 3};
  if (std::uint64_t(colour.cols) * std::uint64_t(colour.rows) > request.max_pixels) {
    outcome.status = DecodeStatus::too_large;
    return;
  }
  cv::Mat alpha;
  if (request.channels == DecodedChannels::colour_and_alpha) {
    cv::Mat stored;
    std::string no_alpha;
    if (imdecode(bytes, size, cv::IMREAD_UNCHANGED, stored, no_alpha)) {
      alpha = alpha_beside(stored, colour, is_tiff(bytes, size));
    }
  }
  if (!alpha.empty()) outcome.shape.channels = 4;
  const plumo::PixelDestination destination = (*request.choose_destination)(outcome.shape);
  if (destination.pixels == nullptr || destination.stride < outcome.shape.row_bytes()) {
    outcome.status = DecodeStatus::declined;
    return;
  }
  cv::Mat target(colour.rows, colour.cols, alpha.empty() ? CV_8UC3 : CV_8UC4, destination.pixels,
                 destination.stride);
  if (alpha.empty()) {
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

PLUMO_CODEC_PLUGIN_EXPORT bool plumo_opencv_encode(const char* extension, const cv::Mat* image,
                                                   std::vector<unsigned char>* encoded,
                                                   std::string* error) {
  try {
    if (cv::imencode(extension, *image, *encoded)) return true;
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

struct MemoryTiff {
  const unsigned char* bytes;
  std::uint64_t size;
  std::uint64_t at = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t size) {
  auto* file = static_cast<MemoryTiff*>(handle);
  const std::uint64_t left = file->size - std::min<std::uint64_t>(file->at, file->size);
  const std::uint64_t count = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size));
  if (count > 0) std::memcpy(out, file->bytes + file->at, count);
  file->at += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryTiff*>(handle);
  const std::uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->size : 0;
  file->at = base + offset;
  return file->at;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<MemoryTiff*>(handle)->size; }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int keep_tiff_error(TIFF*, void* handle, const char* module, const char* format, va_list arguments) {
  auto* file = static_cast<MemoryTiff*>(handle);
  if (file->error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    file->error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  }
  return 1;  // handled: nothing on the terminal
}

int ignore_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::string tiff_fault(const unsigned char* bytes, std::size_t size) {
  MemoryTiff file{bytes, size, 0, {}};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return "";
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_tiff_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_tiff_warning, &file);
  TIFF* tiff = TIFFClientOpenExt("output", "rm", &file, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                 tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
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
