// SPDX-License-Identifier: Apache-2.0
// The tile step of a photograph in one process, with a tile's clusters shared out over the free
// threads and without: wall time and CPU time / wall of enhance_image alone (no start-up, no
// decoding or encoding), for the photograph at full size (-s) and halved (plain), in
// interleaved rounds; medians and the ratio shared / not shared.
//
// usage: bench_cores PHOTO [ROUNDS [WORKERS]]   (WORKERS: a cap on oneTBB's threads)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>

#include "denoiser/tile_scheduler.hpp"
#include "numerics/simd_path.hpp"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

struct Timings {
  std::vector<double> wall, busy;
};

void time_once(const cv::Mat& working, bool shared, Timings& timings) {
  plumo::TileParameters parameters;
  parameters.print_progress = false;
  parameters.parallel_within_tiles = shared;
  cv::Mat output;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  plumo::enhance_image(output, working, parameters);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  timings.wall.push_back(wall);
  timings.busy.push_back((cpu_seconds() - cpu0) / wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PHOTO [ROUNDS [WORKERS]]\n", argv[0]);
    return 2;
  }
  const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  std::unique_ptr<tbb::global_control> cap;
  if (argc > 3) {
    cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                std::atoi(argv[3]));
  }
  cv::Mat halved;
  cv::resize(photo, halved, cv::Size(0, 0), 0.5, 0.5, cv::INTER_LINEAR);
  struct Case {
    const char* name;
    const cv::Mat* working;
    Timings alone, shared;
  } cases[] = {{"full size (-s)", &photo, {}, {}}, {"halved (plain)", &halved, {}, {}}};
  for (Case& c : cases) time_once(*c.working, true, c.shared);  // warm the workspaces
  for (Case& c : cases) {
    c.shared = Timings{};
  }
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      time_once(*c.working, false, c.alone);
      time_once(*c.working, true, c.shared);
    }
  }
  std::printf("%d x %d photograph, %d rounds, path %s, %d threads\n", photo.cols, photo.rows,
              rounds, plumo::simd_path_name(plumo::simd_path()),
              static_cast<int>(tbb::global_control::active_value(
                  tbb::global_control::max_allowed_parallelism)));
  std::printf("%-16s %6s %14s %14s %14s %14s %8s\n", "working image", "tiles", "alone wall s",
              "CPU / wall", "shared wall s", "CPU / wall", "ratio");
  for (const Case& c : cases) {
    const int tiles = plumo::make_tile_grid(c.working->rows, c.working->cols, 128).tasks();
    const double alone = median(c.alone.wall), shared = median(c.shared.wall);
    std::printf("%-16s %6d %14.3f %14.2f %14.3f %14.2f %8.2f\n", c.name, tiles, alone,
                median(c.alone.busy), shared, median(c.shared.busy), shared / alone);
  }
  return 0;
}
