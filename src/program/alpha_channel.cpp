#include "program/alpha_channel.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "numerics/check.hpp"

namespace plumo {

namespace {

// The ways in which the decoders turn a 16-bit sample into 8 bits: libpng and OpenJPEG keep the
// high byte, libtiff rounds to the nearest of 255 steps.
enum class Narrowing { high_byte, nearest };

uint8_t narrow(uint16_t sample, Narrowing rule) {
  if (rule == Narrowing::high_byte) return static_cast<uint8_t>(sample >> 8);
  return static_cast<uint8_t>((uint32_t(sample) * 255 + 32767) / 65535);
}

// Whether `rule` turns every colour sample of `deep` (16-bit, BGRA) into the one of `colour`.
bool reproduces_colour(const cv::Mat& deep, const cv::Mat& colour, Narrowing rule) {
  for (int y = 0; y < deep.rows; ++y) {
    const uint16_t* in = deep.ptr<uint16_t>(y);
    const uint8_t* out = colour.ptr<uint8_t>(y);
    for (int x = 0; x < deep.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        if (narrow(in[4 * x + c], rule) != out[3 * x + c]) return false;
      }
    }
  }
  return true;
}

cv::Mat narrowed_alpha(const cv::Mat& deep, Narrowing rule) {
  cv::Mat alpha(deep.size(), CV_8UC1);
  for (int y = 0; y < deep.rows; ++y) {
    const uint16_t* in = deep.ptr<uint16_t>(y);
    uint8_t* out = alpha.ptr<uint8_t>(y);
    for (int x = 0; x < deep.cols; ++x) out[x] = narrow(in[4 * x + 3], rule);
  }
  return alpha;
}

// libtiff's narrowing first for a TIFF file: the colour alone cannot tell the two rules apart
// when every colour sample narrows alike under both (black and white, say).
bool is_tiff(const std::string& path) {
  char start[4] = {};
  std::ifstream file(path, std::ios::binary);
  file.read(start, 4);
  return std::string(start, 4) == std::string("II*\0", 4) || std::string(start, 4) == std::string("MM\0*", 4);
}

}  // namespace

bool format_stores_alpha(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == "png" || extension == "tif" || extension == "tiff" || extension == "webp";
}

cv::Mat read_alpha_channel(const std::string& path, const cv::Mat& colour) {
  PLUMO_ASSERT(colour.type() == CV_8UC3);
  cv::Mat stored;
  try {
    stored = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
  if (stored.channels() != 4 || stored.size() != colour.size()) return cv::Mat();
  if (stored.depth() == CV_8U) {
    cv::Mat alpha;
    cv::extractChannel(stored, alpha, 3);
    return alpha;
  }
  if (stored.depth() != CV_16U) return cv::Mat();
  const Narrowing first = is_tiff(path) ? Narrowing::nearest : Narrowing::high_byte;
  const Narrowing second = first == Narrowing::nearest ? Narrowing::high_byte : Narrowing::nearest;
  for (const Narrowing rule : {first, second}) {
    if (reproduces_colour(stored, colour, rule)) return narrowed_alpha(stored, rule);
  }
  return cv::Mat();
}

cv::Mat attach_alpha(const cv::Mat& colour, const cv::Mat& alpha, const cv::Mat& opaque) {
  PLUMO_ASSERT(colour.type() == CV_8UC3 && alpha.type() == CV_8UC1 && opaque.type() == CV_8UC1);
  PLUMO_ASSERT(alpha.size() == colour.size() && opaque.size() == colour.size());
  cv::Mat kept = alpha.clone();
  kept.setTo(255, opaque);
  cv::Mat with_alpha;
  const cv::Mat planes[] = {colour, kept};
  const int from_to[] = {0, 0, 1, 1, 2, 2, 3, 3};
  with_alpha.create(colour.size(), CV_8UC4);
  cv::mixChannels(planes, 2, &with_alpha, 1, from_to, 4);
  return with_alpha;
}

}  // namespace plumo
