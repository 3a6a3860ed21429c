// SPDX-License-Identifier: Apache-2.0
// The functions of the two codec plugins, shared objects of this project opened with dlopen only
// when a file needs them: libplumo_opencv_codecs.so (OpenCV's image codecs, with their GDAL and
// GDCM) and libplumo_heif_codec.so (libheif with its HEVC and AV1 decoders).
// Both sides are built together: C++ objects cross the boundary by pointer, never exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/codecs/decoded_image.hpp"

// Changed with any signature below; the OpenCV version is part of it, since cv::Mat crosses.
#define PLUMO_CODEC_PLUGIN_INTERFACE "plumo codec plugins 4, OpenCV " CV_VERSION

#define PLUMO_CODEC_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace plumo {

// What a plugin's decoder is asked for: the channels, the pixel limit and the caller's buffer.
struct PluginDecodeRequest {
  DecodedChannels channels;
  std::uint64_t max_pixels;
  const DestinationChooser* choose_destination;
};

// Every plugin: its interface's text, compared with PLUMO_CODEC_PLUGIN_INTERFACE before use.
using PluginInterfaceFunction = const char* (*)();
constexpr const char* plugin_interface_symbol = "plumo_codec_plugin_interface";

// libplumo_opencv_codecs.so: the photograph decoded by cv::imdecode into the caller's buffer,
// as decode_photograph states it, so that a caller that decodes links nothing of OpenCV; and
// cv::imencode of `image` for `extension` (".tif", ...) into `encoded`.
using OpencvDecodeFunction = void (*)(const unsigned char* bytes, std::size_t size,
                                      const PluginDecodeRequest* request, DecodeOutcome* outcome);
using OpencvEncodeFunction = bool (*)(const char* extension, const cv::Mat* image,
                                      std::vector<unsigned char>* encoded, std::string* error);
constexpr const char* opencv_decode_symbol = "plumo_opencv_decode";
constexpr const char* opencv_encode_symbol = "plumo_opencv_encode";
// Also there, as libtiff and libwebp come with OpenCV's codecs, which write every TIFF and WebP:
// the file read as strict readers read it, true when sound, else false with the fault in
// `fault`. TIFF: every directory, and the EXIF one, through libtiff without an error; WebP: the
// chunk layout as libwebp's demuxer reads it.
using ContainerCheckFunction = bool (*)(const unsigned char* bytes, std::size_t size, std::string* fault);
constexpr const char* tiff_container_check_symbol = "plumo_tiff_container_check";
constexpr const char* webp_container_check_symbol = "plumo_webp_container_check";

// What a check of an output's pixels finds (see output_pixel_checks.hpp).
enum class PixelCheck {
  pixels_meant,
  other_pixels,
  failed,     // the bytes could not be decoded (`why` says why when it is known)
  not_taken,  // a layout this reader leaves to the whole decode (never one plumo writes)
};

// The image an output was encoded from: 8-bit BGR or BGRA rows, `stride` bytes apart.
struct MeantPixels {
  const unsigned char* pixels;
  std::size_t stride;
  int width;
  int height;
  int channels;
};

// Also there, beside the libraries that wrote them: a TIFF's or WebP's pixels decoded without a
// second image of their size and compared with `meant`, as check_tiff_pixels and
// check_webp_pixels state it (`lossy` is read for a WebP alone).
using PixelCheckFunction = PixelCheck (*)(const unsigned char* bytes, std::size_t size, const MeantPixels* meant,
                                          bool lossy, std::string* why);
constexpr const char* tiff_pixel_check_symbol = "plumo_tiff_pixel_check";
constexpr const char* webp_pixel_check_symbol = "plumo_webp_pixel_check";

// libplumo_heif_codec.so: the primary image of a HEIF file with its metadata blocks.
using HeifDecodeFunction = void (*)(const unsigned char* bytes, std::size_t size,
                                    const PluginDecodeRequest* request, DecodeOutcome* outcome);
constexpr const char* heif_decode_symbol = "plumo_heif_decode";

}  // namespace plumo
