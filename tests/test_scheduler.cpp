// SPDX-License-Identifier: Apache-2.0
// The tile grid, the copies in and out of tiles, and the parallel loop around them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include <opencv2/imgproc.hpp>

#include "denoiser/tile_scheduler.hpp"

namespace {

using plumo::TileBounds;
using plumo::TileGrid;

struct GridCase {
  int rows, cols;
  int tile_rows, tile_cols;
  int index;
  TileBounds expected;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const GridCase& c, std::ostream* os) {
  *os << c.rows << " x " << c.cols << " index " << c.index;
}

class Grid : public ::testing::TestWithParam<GridCase> {};

TEST_P(Grid, CoreAndWidenedBounds) {
  const GridCase& c = GetParam();
  const TileGrid grid = plumo::make_tile_grid(c.rows, c.cols, 128);
  EXPECT_EQ(grid.tile_rows, c.tile_rows);
  EXPECT_EQ(grid.tile_cols, c.tile_cols);
  const TileBounds b = plumo::tile_bounds(grid, c.index, 128, 16);
  const TileBounds& e = c.expected;
  EXPECT_EQ(std::make_pair(b.y0, b.y1), std::make_pair(e.y0, e.y1));
  EXPECT_EQ(std::make_pair(b.x0, b.x1), std::make_pair(e.x0, e.x1));
  EXPECT_EQ(std::make_pair(b.ys, b.ye), std::make_pair(e.ys, e.ye));
  EXPECT_EQ(std::make_pair(b.xs, b.xe), std::make_pair(e.xs, e.xe));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Grid,
    ::testing::Values(
        // Below one tile in both directions: one task, the whole image, no margin.
        GridCase{60, 100, 1, 1, 0, {0, 60, 0, 100, 0, 60, 0, 100}},
        GridCase{128, 128, 1, 1, 0, {0, 128, 0, 128, 0, 128, 0, 128}},
        // 255 rows: one tile row whose cores are 255 high.
        GridCase{255, 128, 1, 1, 0, {0, 255, 0, 128, 0, 255, 0, 128}},
        // 256 rows: two tile rows, widened to 0..143 and 112..255.
        GridCase{256, 128, 2, 1, 0, {0, 128, 0, 128, 0, 144, 0, 128}},
        GridCase{256, 128, 2, 1, 1, {128, 256, 0, 128, 112, 256, 0, 128}},
        // 300 x 400: six tasks; index 4 is tile row 1, tile column 1.
        GridCase{300, 400, 2, 3, 2, {0, 128, 256, 400, 0, 144, 240, 400}},
        GridCase{300, 400, 2, 3, 4, {128, 300, 128, 256, 112, 300, 112, 272}}));

TEST(Grid, CoresCoverEveryPixelExactlyOnce) {
  cv::RNG rng(12345);
  for (int trial = 0; trial < 60; ++trial) {
    const int rows = rng.uniform(1, 700);
    const int cols = rng.uniform(1, 700);
    const TileGrid grid = plumo::make_tile_grid(rows, cols, 128);
    cv::Mat hits = cv::Mat::zeros(rows, cols, CV_32S);
    for (int i = 0; i < grid.tasks(); ++i) {
      const TileBounds b = plumo::tile_bounds(grid, i, 128, 16);
      ASSERT_LE(b.ys, b.y0);
      ASSERT_GE(b.ye, b.y1);
      ASSERT_LE(b.xs, b.x0);
      ASSERT_GE(b.xe, b.x1);
      ASSERT_TRUE(b.ys >= 0 && b.ye <= rows && b.xs >= 0 && b.xe <= cols);
      hits(cv::Range(b.y0, b.y1), cv::Range(b.x0, b.x1)) += 1;
    }
    double low = 0, high = 0;
    cv::minMaxLoc(hits, &low, &high);
    ASSERT_EQ(low, 1) << rows << " x " << cols;
    ASSERT_EQ(high, 1) << rows << " x " << cols;
  }
}

TEST(TileCopies, ExtractAndPasteWorkOnViews) {
  cv::Mat image(40, 50, CV_8UC3);
  cv::randu(image, 0, 256);
  const cv::Mat view = image(cv::Rect(5, 3, 30, 20));  // not continuous
  cv::Mat tile;
  plumo::extract_tile(tile, view, 2, 12, 4, 19);
  ASSERT_EQ(tile.size(), cv::Size(15, 10));
  EXPECT_EQ(cv::norm(tile, view(cv::Rect(4, 2, 15, 10)), cv::NORM_INF), 0);

  cv::Mat canvas(30, 30, CV_8UC3, cv::Scalar::all(0));
  cv::Mat target = canvas(cv::Rect(1, 1, 28, 28));
  plumo::paste_tile_core(target, tile, 6, 7, 1, 2, 12, 8);
  EXPECT_EQ(cv::norm(target(cv::Rect(7, 6, 12, 8)), tile(cv::Rect(2, 1, 12, 8)), cv::NORM_INF), 0);
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)),
            cv::countNonZero(tile(cv::Rect(2, 1, 12, 8)).clone().reshape(1)));

  plumo::paste_tile_core(target, tile, 0, 0, 0, 0, 12, 0);  // zero height copies nothing
  cv::Mat reused = tile;
  plumo::extract_tile(reused, view, 0, 10, 0, 15);  // same size and type: storage kept
  EXPECT_EQ(reused.data, tile.data);
}

// A stand-in whose result depends on the whole widened tile, margins included.
void blur_tile(const cv::Mat& tile, cv::Mat& out, int, int, int) {
  cv::blur(tile, out, cv::Size(9, 9));
}

// Copies the tile through, and records the size of every tile it is handed.
struct RecordingCopy {
  std::mutex* lock;
  std::multiset<std::pair<int, int>>* sizes;
  void operator()(const cv::Mat& tile, cv::Mat& out, int, int, int) const {
    {
      std::lock_guard<std::mutex> guard(*lock);
      sizes->insert({tile.rows, tile.cols});
    }
    tile.copyTo(out);
  }
};

TEST(EnhanceImage, PastesEveryCoreBackInPlace) {
  cv::Mat input(300, 400, CV_8UC3);
  cv::randu(input, 0, 256);
  std::mutex lock;
  std::multiset<std::pair<int, int>> sizes;
  cv::Mat output;
  testing::internal::CaptureStdout();
  plumo::enhance_image(output, input, plumo::TileParameters{}, RecordingCopy{&lock, &sizes});
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(cv::norm(output, input, cv::NORM_INF), 0);
  // Widened tiles: top row 144 high, bottom row 188; columns 144, 160 and 160 wide.
  const std::multiset<std::pair<int, int>> expected{{144, 144}, {144, 160}, {144, 160},
                                                    {188, 144}, {188, 160}, {188, 160}};
  EXPECT_EQ(sizes, expected);
  std::string lines = "6 tasks\n";
  for (int i = 0; i < 6; ++i) lines += "one task finished ...\n";
  EXPECT_EQ(printed, lines);
}

TEST(EnhanceImage, SilentRunPrintsNothingAndGivesTheSameOutput) {
  cv::Mat input(300, 400, CV_8UC3);
  cv::randu(input, 0, 256);
  plumo::TileParameters silent;
  silent.print_progress = false;
  cv::Mat loud_output, silent_output;
  testing::internal::CaptureStdout();
  plumo::enhance_image(loud_output, input, plumo::TileParameters{}, blur_tile);
  const std::string loud = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  plumo::enhance_image(silent_output, input, silent, blur_tile);
  const std::string quiet = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(loud.substr(0, 8), "6 tasks\n");
  ASSERT_EQ(silent_output.size(), input.size());
  EXPECT_GT(cv::norm(silent_output, input, cv::NORM_INF), 0);  // the tiles were processed
  EXPECT_EQ(cv::norm(silent_output, loud_output, cv::NORM_INF), 0);
}

// The output is given storage of its own before the tiles read the input's margins, whatever
// it held: the input's own object, a header on the input's pixels, or an image of the size.
TEST(EnhanceImage, OutputThatIsOrSharesTheInputGetsTheSameResult) {
  cv::Mat input(300, 400, CV_8UC3);
  cv::randu(input, 0, 256);
  const cv::Mat original = input.clone();
  plumo::TileParameters silent;
  silent.print_progress = false;
  cv::Mat expected;
  plumo::enhance_image(expected, input, silent, blur_tile);
  ASSERT_GT(cv::norm(expected, input, cv::NORM_INF), 0);

  cv::Mat same_object = input.clone();
  plumo::enhance_image(same_object, same_object, silent, blur_tile);
  EXPECT_EQ(cv::norm(same_object, expected, cv::NORM_INF), 0);

  cv::Mat shared = input;
  plumo::enhance_image(shared, input, silent, blur_tile);
  EXPECT_EQ(cv::norm(shared, expected, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(input, original, cv::NORM_INF), 0) << "the input was written to";

  cv::Mat sized(input.size(), input.type(), cv::Scalar::all(7));
  plumo::enhance_image(sized, input, silent, blur_tile);
  EXPECT_EQ(cv::norm(sized, expected, cv::NORM_INF), 0);
}

TEST(EnhanceImage, ErrorInATaskStopsTheLoopAndReachesTheCaller) {
  const tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  cv::Mat input(8 * 128, 8 * 128, CV_8UC3, cv::Scalar::all(1));
  std::atomic<int> calls{0};
  auto failing = [&calls](const cv::Mat&, cv::Mat&, int, int, int) {
    ++calls;
    CV_Error(cv::Error::StsError, "tile failed on purpose");
  };
  cv::Mat output;
  testing::internal::CaptureStdout();
  EXPECT_THROW(plumo::enhance_image(output, input, plumo::TileParameters{}, failing),
               cv::Exception);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(calls.load(), 1);
  EXPECT_LT(calls.load(), 64);  // the other indexes were cancelled
}

TEST(EnhanceImage, OtherErrorTypesPassThroughUnchanged) {
  cv::Mat input(300, 300, CV_8UC3, cv::Scalar::all(1));
  auto failing = [](const cv::Mat& tile, cv::Mat& out, int, int, int) {
    if (tile.rows > 150) throw std::runtime_error("bottom row failed");
    tile.copyTo(out);
  };
  cv::Mat output;
  testing::internal::CaptureStdout();
  EXPECT_THROW(plumo::enhance_image(output, input, plumo::TileParameters{}, failing),
               std::runtime_error);
  testing::internal::GetCapturedStdout();
}

TEST(TileStartOrder, LargestWidenedTilesFirstTiesInIndexOrder) {
  // 300 x 400: widened areas 144x144, 144x160, 144x160 on top, 188x144, 188x160, 188x160 below.
  const TileGrid grid = plumo::make_tile_grid(300, 400, 128);
  EXPECT_EQ(plumo::tile_start_order(grid, 128, 16), (std::vector<int>{4, 5, 3, 1, 2, 0}));
  // 700 x 300, 5 x 2 tiles: rows 144, 160, 160, 160 and 204 high, columns 144 and 188 wide.
  // The inner tiles of the wide column (160 x 188) come before the tall corner (204 x 144).
  const TileGrid tall = plumo::make_tile_grid(700, 300, 128);
  EXPECT_EQ(plumo::tile_start_order(tall, 128, 16),
            (std::vector<int>{9, 3, 5, 7, 8, 1, 2, 4, 6, 0}));
  const TileGrid single = plumo::make_tile_grid(60, 100, 128);
  EXPECT_EQ(plumo::tile_start_order(single, 128, 16), (std::vector<int>{0}));
}

// Records the order in which the tiles reach the operation, by their widened size.
struct OrderRecorder {
  std::mutex* lock;
  std::vector<std::pair<int, int>>* sizes;
  void operator()(const cv::Mat& tile, cv::Mat& out, int, int, int) const {
    {
      std::lock_guard<std::mutex> guard(*lock);
      sizes->push_back({tile.rows, tile.cols});
    }
    tile.copyTo(out);
  }
};

TEST(EnhanceImage, OneWorkerRunsTheTilesInStartOrder) {
  const tbb::global_control one_worker(tbb::global_control::max_allowed_parallelism, 1);
  cv::Mat input(300, 400, CV_8UC3, cv::Scalar::all(9));
  std::mutex lock;
  std::vector<std::pair<int, int>> sizes;
  plumo::TileParameters silent;
  silent.print_progress = false;
  cv::Mat output;
  plumo::enhance_image(output, input, silent, OrderRecorder{&lock, &sizes});
  const std::vector<std::pair<int, int>> expected{{188, 160}, {188, 160}, {188, 144},
                                                  {144, 160}, {144, 160}, {144, 144}};
  EXPECT_EQ(sizes, expected);
}

cv::Mat enhance_with_workers(const cv::Mat& input, int workers) {
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
  cv::Mat output;
  testing::internal::CaptureStdout();
  plumo::enhance_image(output, input, plumo::TileParameters{}, blur_tile);
  testing::internal::GetCapturedStdout();
  return output;
}

TEST(EnhanceImage, SameOutputWithOneWorkerAndWithSeveral) {
  cv::Mat input(520, 390, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(input, cv::RNG::NORMAL, 128, 30);
  const cv::Mat one = enhance_with_workers(input, 1);
  ASSERT_EQ(one.size(), input.size());
  ASSERT_EQ(one.type(), input.type());
  EXPECT_GT(cv::norm(one, input, cv::NORM_INF), 0);
  for (int workers : {2, 4}) {
    EXPECT_EQ(cv::norm(one, enhance_with_workers(input, workers), cv::NORM_INF), 0) << workers;
  }
}

}  // namespace
