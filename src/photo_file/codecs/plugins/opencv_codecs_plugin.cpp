// SPDX-License-Identifier: Apache-2.0
// libplumo_opencv_codecs.so: OpenCV's image codecs behind two C functions, so that only a
// process that meets a format of theirs maps libopencv_imgcodecs and its dependencies.
#include <climits>
#include <exception>

#include <opencv2/imgcodecs.hpp>

#include "photo_file/codecs/codec_plugin_interface.hpp"

PLUMO_CODEC_PLUGIN_EXPORT const char* plumo_codec_plugin_interface() { return PLUMO_CODEC_PLUGIN_INTERFACE; }

PLUMO_CODEC_PLUGIN_EXPORT bool plumo_opencv_decode(const unsigned char* bytes, std::size_t size,
                                                   int imread_flags, cv::Mat* decoded,
                                                   std::string* error) {
  try {
    if (size == 0 || size > std::size_t(INT_MAX)) {
      *error = "no data, or more than OpenCV's decoders take";
      return false;
    }
    const cv::Mat data(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(bytes));
    *decoded = cv::imdecode(data, imread_flags);
    if (decoded->empty()) {
      *error = "OpenCV's image codecs cannot read the data";
      return false;
    }
    return true;
  } catch (const std::exception& failure) {
    *error = failure.what();
  } catch (...) {
    *error = "OpenCV's image codecs failed";
  }
  return false;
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
