// SPDX-License-Identifier: Apache-2.0
// One photograph decoded and encoded again in the same format, as a whole process: built twice,
// over the codecs module (codec_round_trip_direct) and over OpenCV's image codecs
// (codec_round_trip_opencv), so that bench/codec_startup.sh can time the start-up of each.
// With --make PATH SIZE it writes a SIZE x SIZE test photograph instead.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#ifdef PLUMO_ROUND_TRIP_OPENCV
#include <opencv2/imgcodecs.hpp>
#else
#include "photo_file/codecs/image_codecs.hpp"
#endif

namespace {

std::vector<unsigned char> encode(const std::string& path, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
#ifdef PLUMO_ROUND_TRIP_OPENCV
  if (!cv::imencode(path, image, bytes)) std::exit(1);
#else
  std::string error;
  if (!plumo::encode_image(path, image, bytes, error)) std::exit(1);
#endif
  return bytes;
}

// The shared objects the process has mapped.
std::size_t mapped_libraries() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libraries.insert(line.substr(slash));
  }
  return libraries.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make") {
    const int size = std::atoi(argv[3]);
    cv::Mat image(size, size, CV_8UC3);
    cv::randn(image, cv::Scalar(110, 120, 130), cv::Scalar(25, 25, 25));
    const std::vector<unsigned char> bytes = encode(argv[2], image);
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PHOTO | --make PHOTO SIZE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
#ifdef PLUMO_ROUND_TRIP_OPENCV
  const cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (image.empty()) return 1;
#else
  cv::Mat image;
  const plumo::DecodeOutcome outcome =
      plumo::decode_photograph(bytes.data(), bytes.size(), plumo::DecodedChannels::colour, std::uint64_t(1) << 28, image);
  if (outcome.status != plumo::DecodeStatus::decoded) return 1;
#endif
  const std::vector<unsigned char> encoded = encode(argv[1], image);
  std::printf("%dx%d, %zu bytes written, %zu libraries mapped\n", image.cols, image.rows, encoded.size(),
              mapped_libraries());
  return 0;
}
