// SPDX-License-Identifier: Apache-2.0
// A program of the codecs module alone, without OpenCV's image codecs linked: decodes the files
// it is given, then says which codec libraries its process has mapped. The tests run it to see
// that JPEG and PNG never bring in libopencv_imgcodecs or libheif.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "photo_file/codecs/image_codecs.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cv::Mat image;
    const plumo::DecodeOutcome outcome = plumo::decode_photograph(
        bytes.data(), bytes.size(), plumo::DecodedChannels::colour_and_alpha, std::uint64_t(1) << 26, image);
    std::printf("%s %d %dx%dx%d %s\n", argv[i], static_cast<int>(outcome.status), image.cols, image.rows,
                image.channels(), outcome.error.c_str());
  }
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  std::printf("imgcodecs=%d heif=%d\n", mapped.find("libopencv_imgcodecs") != std::string::npos,
              mapped.find("libheif") != std::string::npos);
  return 0;
}
