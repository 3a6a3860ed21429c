// SPDX-License-Identifier: Apache-2.0
// Patch matrices: extraction layout, output reuse, and reassembly by weighted averaging.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "denoiser/patch_matrices.hpp"

namespace {

// Sample values that encode their own position, so a misplaced copy shows.
double coded_sample(int y, int x, int ch) { return (y * 1000.0 + x) * 8.0 + ch; }

cv::Mat coded_image(int rows, int cols, int cn) {
  cv::Mat im(rows, cols, CV_64FC(cn));
  for (int y = 0; y < rows; ++y) {
    double* row = im.ptr<double>(y);
    for (int x = 0; x < cols; ++x) {
      for (int ch = 0; ch < cn; ++ch) row[x * cn + ch] = coded_sample(y, x, ch);
    }
  }
  return im;
}

cv::Mat random_matrix(int rows, int cols, int type, uint64_t seed) {
  cv::Mat m(rows, cols, type);
  if (m.empty()) return m;
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
  return m;
}

// Every sample set to `value`, for any channel count (scalar fills stop at 4 channels).
cv::Mat filled_image(int rows, int cols, int cn, double value) {
  return cv::Mat(rows, cols * cn, CV_64FC1, cv::Scalar(value)).reshape(cn);
}

int positions(int length, int p, int step) { return length < p ? 0 : (length - p) / step + 1; }

// Whether image row (or column) `t` lies inside at least one patch along that axis.
bool covered(int t, int length, int p, int step) {
  for (int start = 0; start + p <= length; start += step) {
    if (t >= start && t < start + p) return true;
  }
  return false;
}

// Element-by-element check of the patch matrix against the image it came from.
void expect_patch_layout(const cv::Mat& im, const cv::Mat& patches, int p, int step) {
  const int cn = im.channels();
  const int nr = positions(im.rows, p, step);
  const int nc = positions(im.cols, p, step);
  ASSERT_EQ(patches.rows, nr * nc);
  ASSERT_EQ(patches.cols, p * p * cn);
  ASSERT_EQ(patches.type(), CV_64FC1);
  ASSERT_TRUE(patches.isContinuous());
  int mismatches = 0;
  for (int k = 0; k < patches.rows; ++k) {
    const int y = (k / nc) * step;
    const int x = (k % nc) * step;
    for (int dy = 0; dy < p; ++dy) {
      for (int dx = 0; dx < p; ++dx) {
        for (int ch = 0; ch < cn; ++ch) {
          const double expected = im.ptr<double>(y + dy)[(x + dx) * cn + ch];
          if (patches.at<double>(k, (dy * p + dx) * cn + ch) != expected) ++mismatches;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

struct Geometry {
  int rows, cols, cn, p, step;
  int expected_patches;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const Geometry& c, std::ostream* os) {
  *os << c.rows << " x " << c.cols << " x " << c.cn << " p " << c.p << " step " << c.step;
}

class PatchGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(PatchGeometry, CountsAndLayoutFollowThePositionGrid) {
  const Geometry g = GetParam();
  const cv::Mat im = coded_image(g.rows, g.cols, g.cn);
  cv::Mat patches;
  plumo::extract_patches(im, patches, g.p, g.step);
  EXPECT_EQ(patches.rows, g.expected_patches);
  EXPECT_EQ(patches.cols, g.p * g.p * g.cn);
  expect_patch_layout(im, patches, g.p, g.step);
}

INSTANTIATE_TEST_SUITE_P(
    Images, PatchGeometry,
    ::testing::Values(Geometry{160, 160, 3, 10, 2, 5776},  // interior colour tile
                      Geometry{40, 33, 1, 16, 1, 25 * 18},  // grey noise-estimation patches
                      Geometry{11, 12, 3, 10, 2, 2},        // odd rows: last row unused
                      Geometry{10, 10, 1, 10, 2, 1},        // exactly one patch
                      Geometry{9, 10, 1, 10, 2, 0},         // one row short
                      Geometry{10, 9, 3, 10, 2, 0},         // one column short
                      // Negative differences that a truncating division would turn
                      // into one position per axis (or a positive product of two).
                      Geometry{9, 9, 1, 10, 2, 0}, Geometry{3, 3, 1, 10, 2, 0},
                      Geometry{30, 31, 2, 4, 6, 5 * 5},  // step larger than the patch
                      Geometry{12, 13, 5, 4, 3, 3 * 4}));  // more channels than a pixel has

TEST(ExtractPatches, InteriorColourTileRowsSitAtTheirPositions) {
  const cv::Mat im = coded_image(160, 160, 3);
  cv::Mat patches;
  plumo::extract_patches(im, patches, 10, 2);
  ASSERT_EQ(patches.rows, 5776);
  ASSERT_EQ(patches.cols, 300);
  // Row k starts with the B sample of its top-left pixel.
  EXPECT_EQ(patches.at<double>(1, 0), coded_sample(0, 2, 0));
  EXPECT_EQ(patches.at<double>(76, 0), coded_sample(2, 0, 0));
  EXPECT_EQ(patches.at<double>(5775, 0), coded_sample(150, 150, 0));
  // Column 32 is the R sample of the pixel one row down.
  EXPECT_EQ(patches.at<double>(0, 32), coded_sample(1, 0, 2));
  EXPECT_EQ(patches.at<double>(5775, 32), coded_sample(151, 150, 2));
  EXPECT_EQ(patches.at<double>(5775, 299), coded_sample(159, 159, 2));
}

TEST(ExtractPatches, ReadsAnImageThatIsARegionOfALargerOne) {
  const cv::Mat parent = coded_image(40, 50, 3);
  const cv::Mat region = parent(cv::Rect(7, 5, 23, 21));
  ASSERT_FALSE(region.isContinuous());
  cv::Mat patches;
  plumo::extract_patches(region, patches, 10, 2);
  expect_patch_layout(region, patches, 10, 2);
}

TEST(ExtractPatches, MatchingOutputIsFilledInPlace) {
  const cv::Mat im = coded_image(21, 24, 3);
  cv::Mat patches(6 * 8, 300, CV_64FC1, cv::Scalar(std::numeric_limits<double>::quiet_NaN()));
  const uchar* storage = patches.data;
  plumo::extract_patches(im, patches, 10, 2);
  EXPECT_EQ(patches.data, storage);
  expect_patch_layout(im, patches, 10, 2);
}

TEST(ExtractPatches, OutputOfAnotherShapeOrTypeIsReplaced) {
  const cv::Mat im = coded_image(21, 24, 3);
  const int n = 6 * 8;
  cv::Mat wide(n, 301, CV_64FC1, cv::Scalar(-7));
  struct Case {
    const char* name;
    cv::Mat output;
  };
  std::vector<Case> cases = {
      {"fewer rows", cv::Mat(n - 1, 300, CV_64FC1, cv::Scalar(-7))},
      {"more columns", cv::Mat(n, 301, CV_64FC1, cv::Scalar(-7))},
      {"single precision", cv::Mat(n, 300, CV_32FC1, cv::Scalar(-7))},
      {"two channels", cv::Mat(n, 150, CV_64FC2, cv::Scalar::all(-7))},
      {"non-continuous region of the right size", wide(cv::Rect(0, 0, 300, n))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat before = c.output;  // keeps the old storage alive and observable
    const cv::Mat snapshot = before.clone();
    plumo::extract_patches(im, c.output, 10, 2);
    EXPECT_NE(c.output.data, before.data);
    expect_patch_layout(im, c.output, 10, 2);
    EXPECT_EQ(cv::norm(before, snapshot, cv::NORM_INF), 0.0) << "old storage was written";
  }
}

// Independent reassembly: per sample, the sum of the covering values and of their weights
// in increasing patch order, then one division (0 where the weights add up to 0).
cv::Mat reference_aggregate(const cv::Mat& patches, const std::vector<double>& weights,
                            int rows, int cols, int cn, int p, int step) {
  const int nc = positions(cols, p, step);
  const int n = positions(rows, p, step) * nc;
  cv::Mat sum = filled_image(rows, cols, cn, 0.0);
  cv::Mat weight = sum.clone();
  for (int k = 0; k < n; ++k) {
    const int y = (k / nc) * step;
    const int x = (k % nc) * step;
    for (int dy = 0; dy < p; ++dy) {
      for (int dx = 0; dx < p; ++dx) {
        for (int ch = 0; ch < cn; ++ch) {
          sum.ptr<double>(y + dy)[(x + dx) * cn + ch] +=
              patches.at<double>(k, (dy * p + dx) * cn + ch);
          weight.ptr<double>(y + dy)[(x + dx) * cn + ch] += weights[k];
        }
      }
    }
  }
  cv::Mat out = sum.clone();
  double* o = out.ptr<double>();
  const double* s = sum.ptr<double>();
  const double* w = weight.ptr<double>();
  for (size_t i = 0; i < out.total() * cn; ++i) o[i] = w[i] == 0 ? 0.0 : s[i] / w[i];
  return out;
}

bool bitwise_equal(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() &&
         b.isContinuous() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

struct AggregateCase {
  int rows, cols, cn, p, step;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const AggregateCase& c, std::ostream* os) {
  *os << c.rows << " x " << c.cols << " x " << c.cn << " p " << c.p << " step " << c.step;
}

class AggregatePatches : public ::testing::TestWithParam<AggregateCase> {};

TEST_P(AggregatePatches, UnchangedPatchesGiveBackCoveredSamplesAndZeroElsewhere) {
  const AggregateCase c = GetParam();
  const cv::Mat im = random_matrix(c.rows, c.cols, CV_64FC(c.cn), 11);
  cv::Mat patches;
  plumo::extract_patches(im, patches, c.p, c.step);
  const cv::Mat weights = cv::Mat::ones(1, patches.rows, CV_64F);
  cv::Mat out = filled_image(c.rows, c.cols, c.cn, 1e300);  // stale contents
  plumo::aggregate_patches(patches, weights, out, c.p, c.step);
  ASSERT_EQ(out.type(), im.type());
  int wrong = 0;
  for (int y = 0; y < c.rows; ++y) {
    for (int x = 0; x < c.cols; ++x) {
      const bool inside = covered(y, c.rows, c.p, c.step) && covered(x, c.cols, c.p, c.step);
      for (int ch = 0; ch < c.cn; ++ch) {
        const double got = out.ptr<double>(y)[x * c.cn + ch];
        const double want = inside ? im.ptr<double>(y)[x * c.cn + ch] : 0.0;
        if (!(std::fabs(got - want) <= 1e-14)) ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_P(AggregatePatches, WeightedSumsAddUpInPatchOrderBitForBit) {
  const AggregateCase c = GetParam();
  const int n = positions(c.rows, c.p, c.step) * positions(c.cols, c.p, c.step);
  // Arbitrary rows, as after per-row corrections, so that overlaps average distinct values.
  const cv::Mat patches = random_matrix(n, c.p * c.p * c.cn, CV_64FC1, 23);
  std::vector<double> w(n);
  cv::RNG rng(29);
  for (double& weight : w) weight = rng.uniform(0.25, 1.25);
  if (n > 2) w[1] = 0.0;  // a zero weight still adds its values
  const cv::Mat weights(n, 1, CV_64F, w.data());  // a column works as well as a row
  cv::Mat out(c.rows, c.cols, CV_64FC(c.cn));
  plumo::aggregate_patches(patches, weights, out, c.p, c.step);
  EXPECT_TRUE(bitwise_equal(out, reference_aggregate(patches, w, c.rows, c.cols, c.cn, c.p,
                                                     c.step)));
}

INSTANTIATE_TEST_SUITE_P(Images, AggregatePatches,
                         ::testing::Values(AggregateCase{11, 12, 3, 10, 2},
                                           AggregateCase{33, 28, 3, 10, 2},
                                           AggregateCase{40, 33, 1, 16, 1},
                                           AggregateCase{30, 31, 2, 4, 6},  // uncovered bands
                                           AggregateCase{12, 13, 5, 4, 3},  // five channels
                                           AggregateCase{9, 20, 3, 10, 2}));  // no patch

TEST(AggregatePatches, OddSizedTileLeavesItsLastRowAtZero) {
  const cv::Mat im = coded_image(11, 12, 3) + 1.0;
  cv::Mat patches;
  plumo::extract_patches(im, patches, 10, 2);
  ASSERT_EQ(patches.rows, 2);
  cv::Mat out = im.clone();
  plumo::aggregate_patches(patches, cv::Mat::ones(1, 2, CV_64F), out, 10, 2);
  EXPECT_EQ(cv::countNonZero(out.row(10).reshape(1)), 0);
  // Columns 10 and 11 are covered by the second patch only and come back exactly.
  EXPECT_EQ(cv::norm(out(cv::Rect(10, 0, 2, 10)), im(cv::Rect(10, 0, 2, 10)), cv::NORM_INF), 0.0);
}

TEST(AggregatePatches, WritesIntoARegionWithoutTouchingItsSurroundings) {
  const cv::Mat im = random_matrix(14, 16, CV_64FC3, 17);
  cv::Mat patches;
  plumo::extract_patches(im, patches, 10, 2);
  cv::Mat canvas(20, 30, CV_64FC3, cv::Scalar::all(-5));
  cv::Mat region = canvas(cv::Rect(6, 3, 16, 14));
  plumo::aggregate_patches(patches, cv::Mat::ones(1, patches.rows, CV_64F), region, 10, 2);
  EXPECT_LE(cv::norm(region, im, cv::NORM_INF), 1e-14);
  cv::Mat outside = canvas.clone();
  outside(cv::Rect(6, 3, 16, 14)).setTo(cv::Scalar::all(-5));
  EXPECT_EQ(cv::norm(outside, cv::Mat(20, 30, CV_64FC3, cv::Scalar::all(-5)), cv::NORM_INF), 0.0);
}

TEST(AggregatePatches, SamplesWhoseWeightsAddUpToZeroBecomeZero) {
  const cv::Mat im = random_matrix(14, 14, CV_64FC3, 5) + 2.0;
  cv::Mat patches;
  plumo::extract_patches(im, patches, 10, 2);
  cv::Mat weights = cv::Mat::zeros(1, patches.rows, CV_64F);
  cv::Mat out(14, 14, CV_64FC3);
  plumo::aggregate_patches(patches, weights, out, 10, 2);
  EXPECT_EQ(cv::norm(out, cv::NORM_INF), 0.0);  // also false for NaN or infinity
}

TEST(PatchAssertionsDeathTest, NamesTheFailedPrecondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cv::Mat patches;
  const cv::Mat single(20, 20, CV_32FC1, cv::Scalar(0));
  EXPECT_DEATH(plumo::extract_patches(single, patches, 10, 2), "im\\.depth\\(\\) == CV_64F");
  const cv::Mat im(20, 20, CV_64FC1, cv::Scalar(0));
  EXPECT_DEATH(plumo::extract_patches(im, patches, 10, 0), "step >= 1");
  EXPECT_DEATH(plumo::extract_patches(im, patches, 10, -3), "step >= 1");
}

}  // namespace
