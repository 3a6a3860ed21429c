// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/image_codecs.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "photo_file/codecs/codec_plugins.hpp"
#include "photo_file/codecs/heif_signature.hpp"
#include "photo_file/codecs/jpeg_codec.hpp"
#include "photo_file/codecs/png_codec.hpp"

namespace plumo {

// The last dot counts only when no '/' follows it, so a dot in a directory name gives nothing:
// "shots.v2/IMG" gives "", "IMG.JPG" gives "jpg", and a name ending in a dot gives "" too.
std::string lowercase_extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string extension = path.substr(dot + 1);
  // Each char passes to the lambda as unsigned char, so bytes above 127 reach std::tolower as
  // valid non-negative values.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

namespace {

DecodeOutcome decode_through_opencv(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                    std::uint64_t max_pixels, const DestinationChooser& choose) {
  DecodeOutcome outcome;
  // The loader writes its reason into outcome.error and any warnings into outcome.warnings; a null
  // result means the plugin cannot be loaded, and the reason is then prefixed rather than
  // replaced.
  const OpencvCodecs* codecs = opencv_codecs(max_pixels, outcome.error, &outcome.warnings);
  if (codecs == nullptr) {
    outcome.status = DecodeStatus::no_decoder;
    outcome.error = "this format is read by OpenCV's image codecs, which cannot be loaded: " + outcome.error;
    return outcome;
  }
  const PluginDecodeRequest request{channels, max_pixels, &choose};
  codecs->decode(bytes, size, &request, &outcome);
  // Only this route turns the plugin's out_of_memory status into std::bad_alloc, so the caller
  // sees memory exhaustion as an exception instead of a returned status.
  if (outcome.status == DecodeStatus::out_of_memory) throw std::bad_alloc();
  return outcome;
}

DecodeOutcome decode_through_libheif(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                     std::uint64_t max_pixels, const DestinationChooser& choose) {
  DecodeOutcome outcome;
  const HeifCodec* codec = heif_codec(outcome.error);
  if (codec == nullptr) {
    outcome.status = DecodeStatus::no_decoder;
    // The format is named from the signature again, e.g. "AVIF is read by libheif, which cannot be
    // loaded: <loader's reason>"; unlike the OpenCV route, whatever status the plugin sets is
    // returned unchanged.
    outcome.error = std::string(heif_kind_name(heif_kind_of(bytes, size))) +
                    " is read by libheif, which cannot be loaded: " + outcome.error;
    return outcome;
  }
  const PluginDecodeRequest request{channels, max_pixels, &choose};
  codec->decode(bytes, size, &request, &outcome);
  return outcome;
}

}  // namespace

// The order is JPEG (FF D8 FF, at least 3 bytes), then the 8-byte PNG signature, then an ftyp box
// naming a HEIF brand; anything else, a 2-byte input included, goes to OpenCV.
CodecRoute decoder_route_of(const unsigned char* bytes, std::size_t size) {
  static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) return CodecRoute::jpeg;
  if (size >= 8 && std::memcmp(bytes, png_signature, 8) == 0) return CodecRoute::png;
  if (heif_kind_of(bytes, size) != HeifKind::none) return CodecRoute::heif;
  return CodecRoute::opencv;
}

// For example, "out.PNG" with CV_16UC3 gives png, "out.jpe" with CV_8UC1 gives jpeg, "out.jpg"
// with CV_16UC3 or any 2-channel image gives opencv; this function never returns heif.
CodecRoute encoder_route_of(const std::string& path, const cv::Mat& image) {
  const std::string extension = lowercase_extension(path);
  const int channels = image.channels();
  const bool usual_channels = channels == 1 || channels == 3 || channels == 4;
  if ((extension == "jpg" || extension == "jpeg" || extension == "jpe") && image.depth() == CV_8U && usual_channels) {
    return CodecRoute::jpeg;
  }
  if (extension == "png" && (image.depth() == CV_8U || image.depth() == CV_16U) && usual_channels) {
    return CodecRoute::png;
  }
  return CodecRoute::opencv;
}

DecodeOutcome decode_photograph(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                std::uint64_t max_pixels, const DestinationChooser& choose_destination) {
  // JPEG takes no channel request because it always yields BGR; the opencv case breaks out so
  // every route not handled in the switch reaches the OpenCV plugin.
  switch (decoder_route_of(bytes, size)) {
    case CodecRoute::jpeg: return decode_jpeg(bytes, size, max_pixels, choose_destination);
    case CodecRoute::png: return decode_png(bytes, size, channels, max_pixels, choose_destination);
    case CodecRoute::heif: return decode_through_libheif(bytes, size, channels, max_pixels, choose_destination);
    case CodecRoute::opencv: break;
  }
  return decode_through_opencv(bytes, size, channels, max_pixels, choose_destination);
}

}  // namespace plumo
