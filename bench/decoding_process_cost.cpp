// SPDX-License-Identifier: Apache-2.0
// What decoding in a process of its own costs beyond the decode itself: a photograph decoded in
// this process and through plumo-decode, in interleaved rounds, medians in milliseconds.
//
// usage: decoding_process_cost PHOTO [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/decoding_process.hpp"
#include "photo_file/photo_format.hpp"
#include "photo_file/photograph_bytes.hpp"

namespace {

// Times one photograph decoded in this process by decode_photograph and in a separate process by
// decode_in_own_process. Each round runs the two back to back, so a change in machine load falls
// on both series. Each series keeps one time per round, and the printed figures are their medians
// and the difference between them. Both ways of decoding use the same 2^28 pixel limit. Only the
// separate process's result is checked: it must be decoded and have the size of the image decoded
// here.
double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // For an even count this takes the upper of the two middle values: four sorted values give
  // values[2].
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PHOTO [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const plumo::PhotographBytes bytes = plumo::PhotographBytes::read(argv[1], 0x7fffffff);
  if (bytes.outcome() != plumo::PhotographBytes::Outcome::read) return 1;
  plumo::DecodeRequest request;
  request.max_pixels = std::uint64_t(1) << 28;
  // Worked out once, before the loop, so the timed rounds hold only the decoding.
  request.declared = plumo::declared_size_of(bytes.data(), bytes.size(), plumo::photo_format_of(bytes.data(), bytes.size()));
  std::vector<double> here, apart;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    cv::Mat image;
    plumo::decode_photograph(bytes.data(), bytes.size(), plumo::DecodedChannels::colour, request.max_pixels, image);
    here.push_back(milliseconds_since(start));
    start = std::chrono::steady_clock::now();
    const plumo::DecodedPhotograph decoded = plumo::decode_in_own_process(bytes, request);
    apart.push_back(milliseconds_since(start));
    if (decoded.outcome != plumo::DecodedPhotograph::Outcome::decoded || decoded.colour.size() != image.size()) {
      std::fprintf(stderr, "the decoding process gave no photograph\n");
      return 1;
    }
  }
  std::printf("%s: in this process %.2f ms, in the decoding process %.2f ms, cost %.2f ms (medians of %d)\n",
              argv[1], median(here), median(apart), median(apart) - median(here), rounds);
  return 0;
}
