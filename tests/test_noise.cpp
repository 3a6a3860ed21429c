// SPDX-License-Identifier: Apache-2.0
// Noise level table: flat-patch selection, brightness bins, per-bin means and gap filling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "denoiser/noise_levels.hpp"

namespace {

constexpr int kBins = 32;
const double kTiny = std::ldexp(1.0, -40);  // far below any bin width, far above an ulp of 1

// Checkerboard of centre - half and centre + half: every 16 x 16 patch holds 128 of each,
// so all patches share one mean and one standard deviation, and the 7 x 7 blur flattens it.
cv::Mat checker_tile(int rows, int cols, double centre, double half) {
  cv::Mat tile(rows, cols, CV_64F);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) tile.at<double>(y, x) = centre + ((x + y) % 2 ? half : -half);
  }
  return tile;
}

std::vector<double> table_values(const cv::Mat& noise) {
  EXPECT_EQ(noise.rows, kBins);
  EXPECT_EQ(noise.cols, 1);
  EXPECT_EQ(noise.type(), CV_64FC1);
  return std::vector<double>(noise.begin<double>(), noise.end<double>());
}

void expect_every_entry(const cv::Mat& noise, double value, double tolerance) {
  const std::vector<double> t = table_values(noise);
  for (int i = 0; i < static_cast<int>(t.size()); ++i) {
    EXPECT_NEAR(t[i], value, tolerance) << "bin " << i;
  }
}

void expect_all_zero(const cv::Mat& noise) {
  const std::vector<double> t = table_values(noise);
  for (int i = 0; i < static_cast<int>(t.size()); ++i) EXPECT_EQ(t[i], 0.0) << "bin " << i;
}

cv::Mat blur_as_estimator(const cv::Mat& grey) {
  cv::Mat blurred;
  cv::blur(grey, blurred, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  return blurred;
}

// Standard deviation of the 16 x 16 patch at (y, x) as cv::meanStdDev gives it for the
// patch laid out as one row.
double patch_stddev(const cv::Mat& image, int y, int x) {
  const cv::Mat row = image(cv::Rect(x, y, 16, 16)).clone().reshape(1, 1);
  cv::Scalar mean, stddev;
  cv::meanStdDev(row, mean, stddev);
  return stddev[0];
}

struct CountCase {
  const char* name;
  int rows, cols;
  double centre;
  bool measured;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class FlatPatchCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(FlatPatchCount, BinNeedsFiftyFlatPatches) {
  const CountCase c = GetParam();
  const double half = 1.0 / 256;  // patch standard deviation, exactly
  cv::Mat noise;
  plumo::estimate_noise_levels(checker_tile(c.rows, c.cols, c.centre, half), noise);
  if (c.measured) {
    expect_every_entry(noise, half, 1e-12);
  } else {
    expect_all_zero(noise);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, FlatPatchCount,
    ::testing::Values(CountCase{"fifty_in_one_row", 16, 65, 0.5, true},
                      CountCase{"fifty_in_one_column", 65, 16, 0.5, true},
                      CountCase{"fifty_in_two_rows", 17, 40, 0.5, true},
                      CountCase{"forty_nine_in_one_row", 16, 64, 0.5, false},
                      CountCase{"forty_nine_in_a_square", 22, 22, 0.5, false},
                      // Means of 31.5/32 round to bin 32, which is never measured.
                      CountCase{"bin_32", 16, 65, 31.5 / 32, false},
                      CountCase{"just_below_bin_32", 16, 65, 31.5 / 32 - kTiny, true}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// Two bands, far enough apart that the blur keeps patches inside each band flat, with means
// in the bins under test and different deviations; the straddling patches spread over
// distinct bins, 25 per bin at most. Where the fill switches from one band's deviation to the
// other's tells which two bins were measured.
struct BinCase {
  const char* name;
  double upper_centre, lower_centre;
  int first_bin_of_lower_value;  // fill switches to the lower band's value here
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const BinCase& c, std::ostream* os) { *os << c.name; }

class BrightnessBins : public ::testing::TestWithParam<BinCase> {};

TEST_P(BrightnessBins, MeansRoundToTheNearestBinTiesToEven) {
  const BinCase c = GetParam();
  const double upper_half = 1.0 / 256;
  const double lower_half = 2.0 / 256;
  cv::Mat tile(40, 40, CV_64F);
  checker_tile(20, 40, c.upper_centre, upper_half).copyTo(tile.rowRange(0, 20));
  checker_tile(20, 40, c.lower_centre, lower_half).copyTo(tile.rowRange(20, 40));
  cv::Mat noise;
  plumo::estimate_noise_levels(tile, noise);
  const std::vector<double> t = table_values(noise);
  for (int i = 0; i < kBins; ++i) {
    const double expected = i < c.first_bin_of_lower_value ? upper_half : lower_half;
    EXPECT_NEAR(t[i], expected, 1e-12) << "bin " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, BrightnessBins,
    ::testing::Values(
        // 2.5 -> 2 and 22.5 -> 22: the midpoint bin 12 goes to bin 22.
        BinCase{"halves_round_down_to_even", 2.5 / 32, 22.5 / 32, 12},
        // 3.5 -> 4 and 23.5 -> 24: bins 4 and 24, switch at 14.
        BinCase{"halves_round_up_to_even", 3.5 / 32, 23.5 / 32, 14},
        // Just off the ties: 3 and 22, switch at 13. The product m * 32 is rounded as a double.
        BinCase{"just_off_the_ties", 2.5 / 32 + kTiny, 22.5 / 32 - kTiny, 13}),
    [](const ::testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

// A dark 16 x 65 tile with two bright rows, constant along each row: its blur is constant
// along each row too, so all 50 patches share one blurred standard deviation. A small mean
// leaves the computed variance fine enough steps to land exactly on the threshold; the search
// bisects the brightness of one row for several levels of the other.
cv::Mat two_line_tile(double bright, double faint) {
  cv::Mat tile(16, 65, CV_64F, cv::Scalar(0));
  tile.row(6).setTo(bright);
  tile.row(9).setTo(faint);
  return tile;
}

bool find_threshold_tiles(cv::Mat& below, cv::Mat& at) {
  const double threshold = 0.015;
  auto blurred_stddev = [](double bright, double faint) {
    return patch_stddev(blur_as_estimator(two_line_tile(bright, faint)), 0, 0);
  };
  for (int attempt = 0; attempt < 400; ++attempt) {
    const double faint = attempt * 0.0005;
    double lo = 0.02, hi = 0.9;
    if (!(blurred_stddev(lo, faint) < threshold) || blurred_stddev(hi, faint) < threshold) continue;
    for (;;) {
      const double mid = lo + (hi - lo) / 2;
      if (mid == lo || mid == hi) break;
      (blurred_stddev(mid, faint) < threshold ? lo : hi) = mid;
    }
    // Rounding makes the deviation jitter by some ulps around the crossing: look nearby.
    double bright = lo;
    for (int i = 0; i < 20; ++i) bright = std::nextafter(bright, 0.0);
    for (int i = 0; i < 40; ++i, bright = std::nextafter(bright, 1.0)) {
      if (blurred_stddev(bright, faint) == threshold) {
        below = two_line_tile(lo, faint);
        at = two_line_tile(bright, faint);
        return true;
      }
    }
  }
  return false;
}

TEST(FlatnessThreshold, BlurredDeviationOfExactlyThresholdIsNotFlat) {
  cv::Mat below, at;
  ASSERT_TRUE(find_threshold_tiles(below, at));
  for (const bool at_threshold : {false, true}) {
    SCOPED_TRACE(at_threshold ? "at the threshold" : "just below it");
    const cv::Mat& tile = at_threshold ? at : below;
    const cv::Mat blurred = blur_as_estimator(tile);
    const double sb = patch_stddev(blurred, 0, 0);
    for (int x = 0; x < 50; ++x) ASSERT_EQ(patch_stddev(blurred, 0, x), sb) << "position " << x;
    cv::Mat noise;
    plumo::estimate_noise_levels(tile, noise);
    if (at_threshold) {
      ASSERT_EQ(sb, 0.015);
      expect_all_zero(noise);
    } else {
      ASSERT_LT(sb, 0.015);
      expect_every_entry(noise, patch_stddev(tile, 0, 0), 1e-15);
    }
  }
}

TEST(NoiseLevels, TexturedTileMeasuresNothing) {
  // Alternate columns of 0.3 and 0.7: every patch has mean 0.5 and deviation 0.2, but the
  // blurred columns still alternate by about 0.057, so no patch is flat.
  cv::Mat tile(40, 40, CV_64F);
  for (int x = 0; x < 40; ++x) tile.col(x).setTo(x % 2 ? 0.7 : 0.3);
  cv::Mat noise;
  plumo::estimate_noise_levels(tile, noise);
  expect_all_zero(noise);
}

TEST(NoiseLevels, UniformTilesMeasureNothing) {
  // Binary fractions: cv::meanStdDev's sums of such a row are exact, so the deviation is 0.
  for (const double level : {0.0, 0.125, 0.25, 0.5, 0.75, 1.0}) {
    SCOPED_TRACE(level);
    cv::Mat noise;
    plumo::estimate_noise_levels(cv::Mat(40, 48, CV_64F, cv::Scalar(level)), noise);
    expect_all_zero(noise);
  }
}

TEST(NoiseLevels, TilesWithoutAFullPatchMeasureNothing) {
  for (const cv::Size size : {cv::Size(40, 15), cv::Size(15, 40), cv::Size(10, 10)}) {
    SCOPED_TRACE(size);
    cv::Mat noise(3, 3, CV_8U);  // replaced by the table
    plumo::estimate_noise_levels(checker_tile(size.height, size.width, 0.5, 1.0 / 256), noise);
    expect_all_zero(noise);
  }
}

// Mean unblurred deviation of the flat patches in bin `bin`, with its own position loop,
// rounding and summation; 0 when fewer than 50 patches qualify.
double reference_bin_level(const cv::Mat& grey, int bin) {
  const cv::Mat blurred = blur_as_estimator(grey);
  double sum = 0;
  int count = 0;
  for (int y = 0; y + 16 <= grey.rows; ++y) {
    for (int x = 0; x + 16 <= grey.cols; ++x) {
      const cv::Mat row = grey(cv::Rect(x, y, 16, 16)).clone().reshape(1, 1);
      cv::Scalar mean, stddev;
      cv::meanStdDev(row, mean, stddev);
      if (patch_stddev(blurred, y, x) < 0.015 && std::nearbyint(mean[0] * 32) == bin) {
        sum += stddev[0];
        ++count;
      }
    }
  }
  return count >= 50 ? sum / count : 0.0;
}

TEST(NoiseLevels, GaussianNoiseIsMeasuredInItsBinAndCopiedEverywhere) {
  cv::Mat noisy(96, 96, CV_64F);
  cv::RNG rng(20240607);
  rng.fill(noisy, cv::RNG::NORMAL, 0.5, 0.02);
  const double level = reference_bin_level(noisy, 16);
  ASSERT_NEAR(level, 0.02, 0.001);
  cv::Mat noise;
  plumo::estimate_noise_levels(noisy, noise);
  expect_every_entry(noise, level, 1e-12);
}

struct FillCase {
  const char* name;
  int length;
  std::vector<std::pair<int, double>> measured;
  std::vector<std::pair<int, double>> runs;  // (end of run, exclusive; value), in order
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillMissingLevels : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillMissingLevels, NearestMeasuredEntryWinsHigherOnTies) {
  const FillCase c = GetParam();
  cv::Mat measured = cv::Mat::zeros(c.length, 1, CV_64F);
  for (const auto& [index, value] : c.measured) measured.at<double>(index, 0) = value;
  const cv::Mat input = measured.clone();
  cv::Mat noise;
  plumo::fill_missing_levels(measured, noise);
  ASSERT_EQ(noise.rows, c.length);
  ASSERT_EQ(noise.cols, 1);
  ASSERT_EQ(noise.type(), CV_64FC1);
  EXPECT_NE(noise.data, measured.data);
  EXPECT_EQ(cv::norm(measured, input, cv::NORM_INF), 0.0) << "input was changed";
  int i = 0;
  for (const auto& [end, value] : c.runs) {
    for (; i < end; ++i) EXPECT_EQ(noise.at<double>(i, 0), value) << "entry " << i;
  }
  EXPECT_EQ(i, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FillMissingLevels,
    ::testing::Values(
        FillCase{"two_bins", 32, {{2, 0.02}, {6, 0.03}}, {{4, 0.02}, {32, 0.03}}},
        FillCase{"only_last", 32, {{31, 0.05}}, {{32, 0.05}}},
        FillCase{"only_first", 32, {{0, 0.04}}, {{32, 0.04}}},
        FillCase{"none", 32, {}, {{32, 0.0}}},
        FillCase{"odd_gap", 32, {{10, 0.01}, {13, 0.04}}, {{12, 0.01}, {32, 0.04}}},
        FillCase{"neighbours", 32, {{3, 0.01}, {4, 0.02}}, {{4, 0.01}, {32, 0.02}}},
        FillCase{"negative_is_missing", 32, {{5, -1.0}, {20, 0.07}}, {{32, 0.07}}},
        FillCase{"only_negative", 32, {{5, -1.0}}, {{32, 0.0}}},
        FillCase{"short_column", 5, {{1, 0.5}, {3, 0.25}}, {{2, 0.5}, {5, 0.25}}}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

TEST(PatchMeanStd, EqualsMeanStdDevOfEachRowBitForBit) {
  cv::Mat patches(400, 256, CV_64F);
  cv::RNG rng(7);
  rng.fill(patches.rowRange(0, 200), cv::RNG::UNIFORM, 0.0, 1.0);
  // Bright, nearly flat rows: the variance is a small difference of large sums.
  rng.fill(patches.rowRange(200, 400), cv::RNG::NORMAL, 0.7, 0.01);
  cv::Mat means, stddevs;
  plumo::patch_mean_std(patches, means, stddevs);
  ASSERT_EQ(means.size(), cv::Size(1, 400));
  ASSERT_EQ(stddevs.size(), cv::Size(1, 400));
  ASSERT_EQ(means.type(), CV_64FC1);
  ASSERT_EQ(stddevs.type(), CV_64FC1);
  int mismatches = 0;
  for (int k = 0; k < patches.rows; ++k) {
    cv::Scalar mean, stddev;
    cv::meanStdDev(patches.row(k), mean, stddev);
    if (std::memcmp(&mean[0], &means.at<double>(k, 0), sizeof(double)) != 0 ||
        std::memcmp(&stddev[0], &stddevs.at<double>(k, 0), sizeof(double)) != 0) {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PatchMeanStd, PopulationDeviationOfAKnownRow) {
  const double values[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const cv::Mat patches(2, 4, CV_64F, const_cast<double*>(values));
  cv::Mat means, stddevs;
  plumo::patch_mean_std(patches, means, stddevs);
  EXPECT_EQ(means.at<double>(0, 0), 2.5);
  EXPECT_EQ(means.at<double>(1, 0), 6.5);
  EXPECT_DOUBLE_EQ(stddevs.at<double>(0, 0), std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(stddevs.at<double>(1, 0), std::sqrt(1.25));
}

TEST(PatchMeanStd, KeepsMatchingOutputsAndReplacesOthers) {
  cv::Mat patches(30, 256, CV_64F);
  cv::RNG(3).fill(patches, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::Mat means(30, 1, CV_64F), stddevs(1, 30, CV_64F);
  const uchar* kept = means.data;
  const cv::Mat wrong_shape = stddevs;  // holds the old storage so its address stays taken
  plumo::patch_mean_std(patches, means, stddevs);
  EXPECT_EQ(means.data, kept);
  EXPECT_NE(stddevs.data, wrong_shape.data);
  EXPECT_EQ(stddevs.size(), cv::Size(1, 30));
  EXPECT_EQ(stddevs.type(), CV_64FC1);
  for (int k = 0; k < 30; ++k) {
    cv::Scalar mean, stddev;
    cv::meanStdDev(patches.row(k), mean, stddev);
    EXPECT_EQ(means.at<double>(k, 0), mean[0]);
    EXPECT_EQ(stddevs.at<double>(k, 0), stddev[0]);
  }
}

// ---------------------------------------------------------------- banded against whole matrix

// Grey levels in [0, 1] of an 8-bit BGR tile, converted as the tile pipeline does.
cv::Mat grey_levels_of(const cv::Mat& tile) {
  cv::Mat grey, levels;
  cv::cvtColor(tile, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(levels, CV_64F, 1.0, 0.0);
  levels.convertTo(levels, -1, 1.0 / 255.0, 0.0);
  return levels;
}

cv::Mat sample_photograph() {
  return cv::imread(std::string(PLUMO_SOURCE_DIR) + "/samples/astronaut_noisy_sigma15_seed7.png",
                    cv::IMREAD_COLOR);
}

bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// One scratch serves every tile in turn, large and small, as a worker's does: a value left
// over from a larger tile must not reach a smaller one's table.
TEST(BandedNoiseLevels, EqualTheWholeMatrixTableBitForBitWithReusedScratch) {
  const cv::Mat photo = sample_photograph();
  ASSERT_FALSE(photo.empty());
  const cv::Rect tiles[] = {
      {112, 112, 160, 160},  // interior tile of a full-size run
      {0, 0, 144, 144},      // top-left tile
      {368, 112, 144, 160},  // right border
      {0, 0, 16, 16},        // a single patch
      {200, 40, 65, 16},     // one row of positions
      {300, 300, 40, 17},
      {10, 200, 230, 190},   // larger than any earlier one: the scratch grows
      {100, 100, 40, 15},    // no patch at all
      {112, 240, 160, 160},
  };
  plumo::NoiseLevelScratch scratch;
  int measured_tables = 0;
  for (const cv::Rect& rect : tiles) {
    SCOPED_TRACE(rect);
    const cv::Mat grey = grey_levels_of(photo(rect));
    cv::Mat expected, banded;
    plumo::estimate_noise_levels_reference(grey, expected);
    plumo::estimate_noise_levels(grey, banded, scratch);
    EXPECT_TRUE(same_bits(banded, expected));
    if (cv::countNonZero(expected) > 0) ++measured_tables;
  }
  EXPECT_GE(measured_tables, 5);  // the comparison is not between empty tables
}

TEST(BandedNoiseLevels, NoisyShadingMatchesBitForBit) {
  // Gentle shading under noise: patches stay flat, several bins are measured, others filled.
  struct Shading {
    cv::Size size;
    double slope;  // per pixel along x + y
  };
  plumo::NoiseLevelScratch scratch;
  cv::RNG rng(99);
  for (const Shading& shading : {Shading{{160, 160}, 0.002}, Shading{{97, 33}, 0.002},
                                 Shading{{200, 20}, 0.0005}}) {
    SCOPED_TRACE(shading.size);
    cv::Mat grey(shading.size, CV_64F);
    for (int y = 0; y < grey.rows; ++y) {
      for (int x = 0; x < grey.cols; ++x) grey.at<double>(y, x) = 0.05 + shading.slope * (x + y);
    }
    cv::Mat noise(shading.size, CV_64F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.01);
    grey += noise;
    cv::Mat expected, banded;
    plumo::estimate_noise_levels_reference(grey, expected);
    plumo::estimate_noise_levels(grey, banded, scratch);
    EXPECT_TRUE(same_bits(banded, expected));
    EXPECT_GT(cv::countNonZero(expected), 0);
  }
}

}  // namespace
