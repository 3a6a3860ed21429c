// SPDX-License-Identifier: Apache-2.0
// The codec plugins opened with dlopen on first use and kept for the life of the process:
// OpenCV's image codecs for every format without a codec of its own here, libheif for HEIF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "photo_file/codecs/codec_plugin_interface.hpp"

namespace plumo {

struct OpencvCodecs {
  OpencvDecodeFunction decode;
  OpencvEncodeFunction encode;
  ContainerCheckFunction check_tiff;
  ContainerCheckFunction check_webp;
  PixelCheckFunction check_tiff_pixels;
  PixelCheckFunction check_webp_pixels;
};

struct HeifCodec {
  HeifDecodeFunction decode;
};

// The plugin's functions, or null with the reason in `error` (no such file, a plugin of another
// build, a missing library under it). A failed load is not retried.
//
// Before the first load of OpenCV's codecs their environment settings are made safe: OpenCV
// aborts the process while loading when OPENCV_IO_MAX_IMAGE_WIDTH, _HEIGHT, _PARAMS or
// OPENCV_IMGCODECS_WEBP_MAX_FILE_SIZE is not a number it can parse, so such a setting is
// removed; OPENCV_IO_MAX_IMAGE_PIXELS is set to `max_pixels`, so that OpenCV refuses a larger
// declared size before allocating it (this first call's limit stays for the process). Each
// change is reported in `notices`. The environment is written: call it before other threads
// read the environment, or in the process that decodes.
const OpencvCodecs* opencv_codecs(std::uint64_t max_pixels, std::string& error,
                                  std::vector<std::string>* notices = nullptr);
const HeifCodec* heif_codec(std::string& error);

// OpenCV's own default pixel limit, for a load of its codecs made by an encoding or a check of
// an output's container, which decode nothing of the photograph's.
constexpr std::uint64_t opencv_default_pixel_limit = std::uint64_t(1) << 30;

// The file names of the plugins, for messages and tests.
extern const char* const opencv_codecs_plugin_file;
extern const char* const heif_codec_plugin_file;

// The environment changes above, made without loading anything: the settings removed or set.
// Exposed for the tests.
std::vector<std::string> make_opencv_environment_safe(std::uint64_t max_pixels);

}  // namespace plumo
