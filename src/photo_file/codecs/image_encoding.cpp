// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/image_codecs.hpp"

#include "photo_file/codecs/codec_plugins.hpp"
#include "photo_file/codecs/jpeg_codec.hpp"
#include "photo_file/codecs/png_codec.hpp"
#include "photo_file/codecs/png_parallel_encoder.hpp"

namespace plumo {

bool encode_image(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& encoded,
                  std::string& error) {
  switch (encoder_route_of(path, image)) {
    case CodecRoute::jpeg: return encode_jpeg(image, encoded, error);
    // The parallel PNG encoder is tried first and takes no error string; only when it returns
    // false does the single-threaded encoder run and report a reason.
    case CodecRoute::png: return encode_png_in_parallel(image, encoded) || encode_png(image, encoded, error);
    case CodecRoute::heif:
    case CodecRoute::opencv: break;
  }
  // The heif case never comes from encoder_route_of, so both cases land here; HEIC, HEIF and AVIF
  // are refused before OpenCV's plugin is loaded.
  const std::string extension = lowercase_extension(path);
  if (extension == "heic" || extension == "heif" || extension == "avif") {
    error = "no encoder writes ." + extension + " files: only reading them is supported";
    return false;
  }
  const OpencvCodecs* codecs = opencv_codecs(opencv_default_pixel_limit, error);
  if (codecs == nullptr) {
    error = "." + extension + " files are written by OpenCV's image codecs, which cannot be loaded: " + error;
    return false;
  }
  // The extension is passed with its dot, as cv::imencode expects, e.g. ".tiff".
  return codecs->encode(("." + extension).c_str(), &image, &encoded, &error);
}

}  // namespace plumo
