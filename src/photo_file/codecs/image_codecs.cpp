// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/image_codecs.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <opencv2/imgcodecs.hpp>  // the IMREAD_ flags alone: nothing of libopencv_imgcodecs is linked

#include "photo_file/codecs/codec_plugins.hpp"
#include "photo_file/codecs/heif_signature.hpp"
#include "photo_file/codecs/jpeg_codec.hpp"
#include "photo_file/codecs/png_codec.hpp"

namespace plumo {

namespace {

// OpenCV's own default pixel limit, for a load of its codecs made by an encoding.
constexpr std::uint64_t opencv_default_pixel_limit = std::uint64_t(1) << 30;

std::string lowercase_extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

bool is_tiff(const unsigned char* bytes, std::size_t size) {
  return size >= 4 && (std::memcmp(bytes, "II*\0", 4) == 0 || std::memcmp(bytes, "MM\0*", 4) == 0);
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

DecodeOutcome decode_through_opencv(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                    std::uint64_t max_pixels, const DestinationChooser& choose) {
  DecodeOutcome outcome;
  const OpencvCodecs* codecs = opencv_codecs(max_pixels, outcome.error, &outcome.warnings);
  if (codecs == nullptr) {
    outcome.status = DecodeStatus::no_decoder;
    outcome.error = "this format is read by OpenCV's image codecs, which cannot be loaded: " + outcome.error;
    return outcome;
  }
  const bool tiff = is_tiff(bytes, size);
  // With alpha asked for, the unchanged decoding comes first: where it holds the colour too,
  // it is the only one.
  cv::Mat stored;
  if (channels == DecodedChannels::colour_and_alpha) {
    std::string no_alpha;
    if (!codecs->decode(bytes, size, cv::IMREAD_UNCHANGED, &stored, &no_alpha)) stored.release();
  }
  const bool one_decoding = !stored.empty() && unchanged_holds_colour(bytes, size) && holds_colour_as_is(stored, tiff);
  cv::Mat colour;
  if (!one_decoding) {
    if (!codecs->decode(bytes, size, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, &colour, &outcome.error)) {
      // OpenCV's check of the header against its limits (the pixel limit set by the loader).
      if (outcome.error.find("validateInputImageSize") != std::string::npos) outcome.status = DecodeStatus::too_large;
      return outcome;
    }
    if (colour.type() != CV_8UC3) {
      outcome.error = "OpenCV's image codecs gave no 8-bit colour image";
      return outcome;
    }
  }
  const cv::Size image_size = one_decoding ? stored.size() : colour.size();
  outcome.shape = ImageShape{image_size.width, image_size.height, 3};
  if (std::uint64_t(image_size.width) * std::uint64_t(image_size.height) > max_pixels) {
    outcome.status = DecodeStatus::too_large;
    return outcome;
  }
  cv::Mat alpha;
  if (!one_decoding && !stored.empty()) alpha = alpha_beside(stored, colour, tiff);
  const bool with_alpha = one_decoding ? stored.channels() == 4 : !alpha.empty();
  if (with_alpha) outcome.shape.channels = 4;
  const PixelDestination destination = choose(outcome.shape);
  if (destination.pixels == nullptr || destination.stride < outcome.shape.row_bytes()) {
    outcome.status = DecodeStatus::declined;
    return outcome;
  }
  cv::Mat target(image_size.height, image_size.width, with_alpha ? CV_8UC4 : CV_8UC3, destination.pixels,
                 destination.stride);
  if (one_decoding && stored.channels() == 1) {
    // Each grey sample as three, as the colour decoding gives it (without imgproc, which the
    // decoding process does not map).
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
  return outcome;
}

DecodeOutcome decode_through_libheif(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                     std::uint64_t max_pixels, const DestinationChooser& choose) {
  DecodeOutcome outcome;
  const HeifCodec* codec = heif_codec(outcome.error);
  if (codec == nullptr) {
    outcome.status = DecodeStatus::no_decoder;
    outcome.error = std::string(heif_kind_name(heif_kind_of(bytes, size))) +
                    " is read by libheif, which cannot be loaded: " + outcome.error;
    return outcome;
  }
  const HeifDecodeRequest request{channels, max_pixels, &choose};
  codec->decode(bytes, size, &request, &outcome);
  return outcome;
}

}  // namespace

CodecRoute decoder_route_of(const unsigned char* bytes, std::size_t size) {
  static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) return CodecRoute::jpeg;
  if (size >= 8 && std::memcmp(bytes, png_signature, 8) == 0) return CodecRoute::png;
  if (heif_kind_of(bytes, size) != HeifKind::none) return CodecRoute::heif;
  return CodecRoute::opencv;
}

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
  switch (decoder_route_of(bytes, size)) {
    case CodecRoute::jpeg: return decode_jpeg(bytes, size, max_pixels, choose_destination);
    case CodecRoute::png: return decode_png(bytes, size, channels, max_pixels, choose_destination);
    case CodecRoute::heif: return decode_through_libheif(bytes, size, channels, max_pixels, choose_destination);
    case CodecRoute::opencv: break;
  }
  return decode_through_opencv(bytes, size, channels, max_pixels, choose_destination);
}

DecodeOutcome decode_photograph(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                std::uint64_t max_pixels, cv::Mat& image) {
  image.release();
  DecodeOutcome outcome = decode_photograph(bytes, size, channels, max_pixels, [&image](const ImageShape& shape) {
    image.create(shape.height, shape.width, CV_8UC(shape.channels));
    return PixelDestination{image.data, image.step[0]};
  });
  if (outcome.status != DecodeStatus::decoded) image.release();
  return outcome;
}

bool encode_image(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& encoded,
                  std::string& error) {
  switch (encoder_route_of(path, image)) {
    case CodecRoute::jpeg: return encode_jpeg(image, encoded, error);
    case CodecRoute::png: return encode_png(image, encoded, error);
    case CodecRoute::heif:
    case CodecRoute::opencv: break;
  }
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
  return codecs->encode(("." + extension).c_str(), &image, &encoded, &error);
}

}  // namespace plumo
