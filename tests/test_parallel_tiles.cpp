// SPDX-License-Identifier: Apache-2.0
// The whole denoising of a photograph gives the same bits whatever the number of workers and
// whether a tile's clusters are shared out over them, for photographs of fewer tiles than
// workers and of more.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include <opencv2/imgcodecs.hpp>

#include "denoiser/tile_scheduler.hpp"

namespace {

cv::Mat sample_photograph() {
  return cv::imread(std::string(PLUMO_SOURCE_DIR) + "/samples/astronaut_noisy_sigma15_seed7.png",
                    cv::IMREAD_COLOR);
}

bool bitwise_equal(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int r = 0; r < a.rows; ++r) {
    if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

cv::Mat enhance(const cv::Mat& input, int tile_size, int workers, bool parallel_within_tiles) {
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
  plumo::TileParameters parameters;
  parameters.tile_size = tile_size;
  parameters.print_progress = false;
  parameters.parallel_within_tiles = parallel_within_tiles;
  cv::Mat output;
  plumo::enhance_image(output, input, parameters);
  return output;
}

struct PhotoCase {
  const char* name;
  cv::Rect crop;
  int tile_size;
  int tasks;
};

inline void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.name; }

class SameBitsOnEveryWorkerCount : public ::testing::TestWithParam<PhotoCase> {};

TEST_P(SameBitsOnEveryWorkerCount, WithAndWithoutSharedClusters) {
  const PhotoCase& c = GetParam();
  const cv::Mat photo = sample_photograph();
  ASSERT_FALSE(photo.empty());
  const cv::Mat input = photo(c.crop).clone();
  ASSERT_EQ(plumo::make_tile_grid(input.rows, input.cols, c.tile_size).tasks(), c.tasks);
  const cv::Mat expected = enhance(input, c.tile_size, 1, false);
  ASSERT_EQ(expected.size(), input.size());
  EXPECT_GT(cv::norm(expected, input, cv::NORM_INF), 0);  // the tiles were denoised
  for (int workers : {1, 2, 8}) {
    for (bool shared : {false, true}) {
      if (workers == 1 && !shared) continue;
      EXPECT_TRUE(bitwise_equal(enhance(input, c.tile_size, workers, shared), expected))
          << workers << " workers, clusters " << (shared ? "shared" : "not shared");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Photos, SameBitsOnEveryWorkerCount,
    ::testing::Values(
        // One tile: with more than one worker, the tile's clusters are all the others have.
        PhotoCase{"one_tile", cv::Rect(180, 200, 200, 150), 128, 1},
        // Six tiles of three sizes: fewer than eight workers, more than two.
        PhotoCase{"six_tiles", cv::Rect(60, 100, 400, 300), 128, 6},
        // Twenty small tiles: more than eight workers, and a tail of shared clusters.
        PhotoCase{"twenty_tiles", cv::Rect(100, 90, 320, 256), 64, 20}),
    [](const ::testing::TestParamInfo<PhotoCase>& info) { return std::string(info.param.name); });

}  // namespace
