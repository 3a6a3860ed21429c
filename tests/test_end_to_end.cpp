// SPDX-License-Identifier: Apache-2.0
// The whole program on synthetic photographs: it must denoise, and do so reproducibly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>

#include "denoiser/tile_pipeline.hpp"
#include "denoiser/tile_scheduler.hpp"
#include "test_support.hpp"

namespace {

using plumo_test::TempDir;
using plumo_test::run_plumo;

// Smooth shading, hard edges and fine texture in colour.
cv::Mat synthetic_photograph(int rows, int cols) {
  // The clean reference: gradient shading, stripes in the lower half only, then a red rectangle
  // and a white disc drawn on top, so the image has smooth areas, fine texture and hard edges.
  cv::Mat clean(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // Shade runs from 60 at the top-left corner to just under 220 at the bottom-right; the
      // second channel, 200 - shade / 2, therefore spans roughly 90 to 170.
      const double shade = 60.0 + 120.0 * x / cols + 40.0 * y / rows;
      // A period of about 7 pixels (2π / 0.9); rows at or above rows / 2 get none. The stripes are
      // added to the first channel and subtracted from the third.
      const double stripes = 25.0 * std::sin(x * 0.9) * (y > rows / 2 ? 1.0 : 0.0);
      clean.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(shade + stripes),
                                            cv::saturate_cast<uchar>(200.0 - shade / 2),
                                            cv::saturate_cast<uchar>(shade * 0.8 - stripes));
    }
  }
  cv::rectangle(clean, cv::Rect(cols / 8, rows / 8, cols / 3, rows / 4), cv::Scalar(20, 30, 230),
                cv::FILLED);
  cv::circle(clean, cv::Point(cols * 2 / 3, rows / 3), rows / 6, cv::Scalar(240, 240, 240),
             cv::FILLED);
  return clean;
}

// Gaussian noise with mean 0 and standard deviation sigma; the same seed always gives the same
// noisy image.
cv::Mat add_noise(const cv::Mat& clean, double sigma, uint64_t seed) {
  cv::Mat noise(clean.size(), CV_32FC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  cv::Mat noisy;
  // The sum is taken in float and stored as 8-bit with saturation, so noise near 0 or 255 is
  // clipped.
  cv::add(clean, noise, noisy, cv::noArray(), CV_8UC3);
  return noisy;
}

// PSNR over the rows that the caption does not reach (its baseline is 50 rows above the bottom).
double psnr_outside_caption(const cv::Mat& a, const cv::Mat& b) {
  // Rows rows-75 up to rows-35 are excluded, a 40-row band around the baseline at rows-50; for 160
  // rows these are rows 85 to 124.
  const int top = a.rows - 75;
  const int bottom = a.rows - 35;
  cv::Mat upper_a = a.rowRange(0, top), upper_b = b.rowRange(0, top);
  cv::Mat lower_a = a.rowRange(bottom, a.rows), lower_b = b.rowRange(bottom, b.rows);
  // The squared L2 norm is the sum of squared differences, so the two bands add directly.
  const double se = std::pow(cv::norm(upper_a, upper_b, cv::NORM_L2), 2) +
                    std::pow(cv::norm(lower_a, lower_b, cv::NORM_L2), 2);
  const double samples = static_cast<double>(upper_a.total() + lower_a.total()) * 3;
  // PSNR = 10·log10(255² / MSE). Noise with sigma 20 gives an MSE near 400, about 22.1 dB, which
  // clipping raises slightly. Identical images give an infinite value.
  return 10.0 * std::log10(255.0 * 255.0 / (se / samples));
}

TEST(EndToEnd, FullSizeRunIsClearlyCloserToTheCleanImage) {
  TempDir dir;
  const cv::Mat clean = synthetic_photograph(160, 160);
  const cv::Mat noisy = add_noise(clean, 20.0, 5);
  ASSERT_TRUE(cv::imwrite(dir.file("noisy.png"), noisy));
  const auto r = run_plumo({"-s", "-i", "noisy.png", "-o", "out.png"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const cv::Mat out = cv::imread(dir.file("out.png"));
  const double before = psnr_outside_caption(noisy, clean);
  const double after = psnr_outside_caption(out, clean);
  // Measured: 22.4 dB before and 26.8 dB after, a gain of 4.4 dB.
  EXPECT_GT(after - before, 4.0) << "before " << before << " dB, after " << after << " dB";
}

// Two separate program runs on the same input must give byte-identical files, not just equal
// pixels.
TEST(EndToEnd, SameInputGivesTheSameBytesOnEveryRun) {
  TempDir dir;
  ASSERT_TRUE(cv::imwrite(dir.file("noisy.png"), add_noise(synthetic_photograph(70, 90), 15, 6)));
  for (const char* name : {"a.png", "b.png"}) {
    ASSERT_EQ(run_plumo({"-s", "-i", "noisy.png", "-o", name}, dir.path()).status, 0);
  }
  EXPECT_EQ(plumo_test::read_file(dir.file("a.png")), plumo_test::read_file(dir.file("b.png")));
}

// Small tiles give several tasks on a small image, so that the schedule matters.
constexpr plumo::TileParameters small_tiles{32, 16, 10, 256, 2};

cv::Mat enhance_small_tiles(const cv::Mat& input, int workers) {
  // The limit on TBB threads lasts only while `limit` exists, which covers the whole enhance_image
  // call.
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
  cv::Mat output;
  // Whatever enhance_image prints is captured and discarded so that it stays out of the test log.
  testing::internal::CaptureStdout();
  plumo::enhance_image(output, input, small_tiles, plumo::denoise_tile);
  testing::internal::GetCapturedStdout();
  return output;
}

TEST(EndToEnd, SameOutputWhateverTheNumberOfWorkers) {
  const cv::Mat input = add_noise(synthetic_photograph(96, 80), 20, 7);
  const cv::Mat one = enhance_small_tiles(input, 1);
  for (int workers : {2, 3}) {
    // An infinity norm of 0 means that every channel of every pixel is equal.
    EXPECT_EQ(cv::norm(one, enhance_small_tiles(input, workers), cv::NORM_INF), 0) << workers;
  }
}

// Recorded outputs: any change of an output bit shows here and must be deliberate.
// Regenerate with PLUMO_UPDATE_LOCKS=1 build/tests/test_end_to_end.
const std::string lock_input = std::string(PLUMO_SOURCE_DIR) + "/tests/data/lock_noisy_96x80_sigma20_seed21.png";

cv::Mat lock_input_image() {
  // With PLUMO_UPDATE_LOCKS set, the input file is regenerated first. synthetic_photograph takes
  // rows then columns, so 80 rows × 96 columns matches the file name's 96x80.
  const bool update = std::getenv("PLUMO_UPDATE_LOCKS") != nullptr;
  if (update) {
    cv::imwrite(lock_input, add_noise(synthetic_photograph(80, 96), 20, 21));
  }
  return cv::imread(lock_input, cv::IMREAD_COLOR);
}

// Pixels, not file bytes, are compared: the PNG coder's own output may vary by version.
void compare_with_lock(const std::string& name, const cv::Mat& produced) {
  const std::string path = std::string(PLUMO_SOURCE_DIR) + "/tests/data/" + name;
  // When updating, the recorded file is overwritten with `produced` before it is read back, so the
  // comparison passes and only refreshes it.
  if (std::getenv("PLUMO_UPDATE_LOCKS") != nullptr) cv::imwrite(path, produced);
  // IMREAD_UNCHANGED keeps depth and channel count, so the type check catches an output whose
  // format changed.
  const cv::Mat recorded = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(recorded.empty()) << path << " is missing";
  ASSERT_EQ(recorded.size(), produced.size());
  ASSERT_EQ(recorded.type(), produced.type());
  EXPECT_EQ(cv::norm(recorded, produced, cv::NORM_INF), 0) << "output differs from " << path;
}

TEST(RegressionLock, TiledEnhancementMatchesTheRecordedOutput) {
  const cv::Mat input = lock_input_image();
  ASSERT_FALSE(input.empty());
  compare_with_lock("lock_noisy_96x80_sigma20_seed21_tiles32_margin16_out.png",
                    enhance_small_tiles(input, 2));
}

// This test and the one above compare against the same recorded file, so the per-worker workspace
// path must give exactly what passing denoise_tile gives.
TEST(RegressionLock, WorkspacesKeptFromTileToTileGiveTheRecordedOutput) {
  const cv::Mat input = lock_input_image();
  ASSERT_FALSE(input.empty());
  for (int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
    cv::Mat output;
    testing::internal::CaptureStdout();
    plumo::enhance_image(output, input, small_tiles);  // denoise_tile in each worker's workspace
    testing::internal::GetCapturedStdout();
    compare_with_lock("lock_noisy_96x80_sigma20_seed21_tiles32_margin16_out.png", output);
  }
}

TEST(RegressionLock, ProgramOutputMatchesTheRecordedFiles) {
  ASSERT_FALSE(lock_input_image().empty());
  TempDir dir;
  // Both runs write out.png; the -s flag selects which recorded file the output is compared with.
  for (const bool less_blurry : {true, false}) {
    std::vector<std::string> args{"-i", lock_input, "-o", dir.file("out.png")};
    if (less_blurry) args.push_back("-s");
    ASSERT_EQ(run_plumo(args, dir.path()).status, 0);
    compare_with_lock(less_blurry ? "lock_noisy_96x80_sigma20_seed21_s_out.png"
                                  : "lock_noisy_96x80_sigma20_seed21_out.png",
                      cv::imread(dir.file("out.png"), cv::IMREAD_UNCHANGED));
  }
}

}  // namespace
