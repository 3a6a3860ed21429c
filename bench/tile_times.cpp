// SPDX-License-Identifier: Apache-2.0
// CPU time of denoise_tile on every tile of a photograph, cut as a full-size run cuts them
// (cores of 128 pixels, the last row and column taking what is left, with 16-pixel margins
// cut back at the edges; the bundled sample makes 4 x 4 tiles):
// one line "index milliseconds" per tile, the least of `repetitions` runs.
//
// bench/tiles_against_first_build.sh compiles this file against two builds' libraries, the
// first build's among them, so it names nothing but the one function both have, declared
// here with the signature they share.
//
// usage: tile_times PHOTO [repetitions]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace plumo {
void denoise_tile(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters, int step);
}

namespace {

double thread_cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

constexpr int core = 128, margin = 16;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tile_times PHOTO [repetitions]\n");
    return 2;
  }
  const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int rows = std::max(photo.rows / core, 1), cols = std::max(photo.cols / core, 1);
  // The core of tile t of n along a side of `size` pixels, widened by the margins.
  const auto widened = [](int t, int n, int size) {
    const int begin = t * core, end = t == n - 1 ? size : (t + 1) * core;
    return cv::Range(std::max(begin - margin, 0), std::min(end + margin, size));
  };
  for (int index = 0; index < rows * cols; ++index) {
    const cv::Range ys = widened(index / cols, rows, photo.rows);
    const cv::Range xs = widened(index % cols, cols, photo.cols);
    const cv::Mat tile = photo(ys, xs).clone();
    cv::Mat out;
    double least = 0.0;
    for (int r = 0; r < repetitions; ++r) {
      const double start = thread_cpu_ms();
      plumo::denoise_tile(tile, out, 10, 256, 2);
      const double spent = thread_cpu_ms() - start;
      if (r == 0 || spent < least) least = spent;
    }
    std::printf("%d %.3f\n", index, least);
  }
  return 0;
}
