// SPDX-License-Identifier: Apache-2.0
// The fast assignment against the one-centroid-at-a-time reference, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "numerics/kmeans.hpp"
#include "denoiser/patch_matrices.hpp"
#include "numerics/centroid_search.hpp"
#include "numerics/simd_path.hpp"

namespace {

using plumo::KMeans;

struct AssignCase {
  const char* name;
  int32_t N, M, k;
  bool coarse;  // values on a coarse grid, so that many distances tie exactly
};

inline void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class AssignMatchesReference : public ::testing::TestWithParam<AssignCase> {};

std::vector<double> test_data(const AssignCase& c, uint64_t seed) {
  std::vector<double> data(static_cast<size_t>(c.N) * c.M);
  cv::RNG rng(seed);
  for (double& v : data) v = c.coarse ? rng.uniform(0, 3) * 0.5 : rng.uniform(0.0, 1.0);
  return data;
}

// Runs both assignments from the same centroids and compares the labels.
void expect_same_assignment(KMeans* km) {
  std::vector<int32_t> reference_labels(km->N);
  plumo::kmeans_assign_reference(km);
  std::memcpy(reference_labels.data(), km->labels, sizeof(int32_t) * km->N);
  std::fill(km->labels, km->labels + km->N, -7);
  plumo::kmeans_assign(km);
  EXPECT_EQ(std::memcmp(reference_labels.data(), km->labels, sizeof(int32_t) * km->N), 0);
}

TEST_P(AssignMatchesReference, InEveryPass) {
  const AssignCase& c = GetParam();
  const std::vector<double> data = test_data(c, 17);
  KMeans* km = plumo::kmeans_create(data.data(), c.N, c.M, c.k);
  for (int pass = 0; pass < 3; ++pass) {  // seeded centroids, then updated ones (some empty)
    expect_same_assignment(km);
    plumo::kmeans_update(km);
  }
  plumo::kmeans_release(km);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssignMatchesReference,
    ::testing::Values(AssignCase{"InteriorTileShape", 600, 300, 256, false},
                      AssignCase{"ClustersNotAMultipleOfTheBlock", 300, 30, 13, false},
                      AssignCase{"FewerClustersThanABlock", 200, 7, 5, false},
                      AssignCase{"OneCluster", 50, 4, 1, false},
                      AssignCase{"OneDimension", 400, 1, 24, false},
                      AssignCase{"ManyTies", 500, 3, 20, true},
                      AssignCase{"MoreClustersThanRows", 36, 300, 256, false},
                      AssignCase{"RowsNotAMultipleOfTheTile", 77, 10, 40, true}),
    [](const ::testing::TestParamInfo<AssignCase>& info) { return std::string(info.param.name); });

TEST(AssignMatchesReference, WholeRunGivesTheReferenceLabels) {
  const AssignCase c{"", 1500, 300, 64, false};
  const std::vector<double> data = test_data(c, 18);
  // The reference run: the same loop with the one-centroid-at-a-time assignment.
  KMeans* reference = plumo::kmeans_create(data.data(), c.N, c.M, c.k);
  reference->iter = 0;
  do {
    std::memcpy(reference->prev_labels, reference->labels, sizeof(int32_t) * c.N);
    plumo::kmeans_assign_reference(reference);
    plumo::kmeans_update_reference(reference);
    reference->iter += 1;
  } while (!plumo::kmeans_converged(reference));

  KMeans* km = plumo::kmeans_create(data.data(), c.N, c.M, c.k);
  plumo::kmeans_run(km);
  EXPECT_EQ(km->iter, reference->iter);
  EXPECT_EQ(std::memcmp(km->labels, reference->labels, sizeof(int32_t) * c.N), 0);
  plumo::kmeans_release(km);
  plumo::kmeans_release(reference);
}

}  // namespace

// ------------------------------------------------------------- bounded search, every path

namespace bounded {

using plumo::SimdPath;

// The bounded assignment of km on every path gives the labels in `reference`.
void expect_every_path_assigns(KMeans* km, const std::vector<int32_t>& reference) {
  for (SimdPath path : plumo::available_simd_paths()) {
    SCOPED_TRACE(plumo::simd_path_name(path));
    plumo::force_simd_path(path);
    std::fill(km->labels, km->labels + km->N, -1);
    plumo::kmeans_assign(km);
    EXPECT_EQ(std::memcmp(reference.data(), km->labels, sizeof(int32_t) * km->N), 0);
  }
  plumo::force_simd_path(plumo::available_simd_paths().back());
}

struct Matrix {
  std::vector<double> data;
  int32_t N = 0, M = 0;
};

// Patch matrix of a 8-bit BGR tile as the denoiser builds it: 10 x 10 patches at step 2 of
// the tile scaled to [0, 1].
Matrix tile_patches(const cv::Mat& tile) {
  cv::Mat colour;
  tile.convertTo(colour, CV_64F, 1.0, 0.0);
  colour.convertTo(colour, -1, 1.0 / 255.0, 0.0);
  cv::Mat P;
  plumo::extract_patches(colour, P, 10, 2);
  Matrix m;
  m.N = P.rows;
  m.M = P.cols;
  m.data.assign(P.ptr<double>(), P.ptr<double>() + P.total());
  return m;
}

Matrix sample_tile(int y, int x, int side) {
  static const cv::Mat sample =
      cv::imread(PLUMO_SOURCE_DIR "/samples/astronaut_noisy_sigma15_seed7.png", cv::IMREAD_COLOR);
  EXPECT_FALSE(sample.empty());
  return tile_patches(sample(cv::Rect(x, y, side, side)).clone());
}

Matrix random_matrix(int32_t N, int32_t M, double scale, uint64_t seed) {
  Matrix m;
  m.N = N;
  m.M = M;
  m.data.resize(static_cast<size_t>(N) * M);
  cv::RNG rng(seed);
  for (double& v : m.data) v = scale * rng.uniform(0.0, 1.0);
  return m;
}

// 8-bit values on a coarse grid; equal patches everywhere on flat and saturated areas.
Matrix saturated_tile() {
  cv::Mat tile(40, 40, CV_8UC3, cv::Scalar(255, 255, 255));
  tile(cv::Rect(0, 0, 40, 17)).setTo(cv::Scalar(0, 0, 0));
  tile(cv::Rect(23, 17, 17, 23)).setTo(cv::Scalar(255, 0, 255));
  return tile_patches(tile);
}

// Rows repeated: 50 distinct rows in a fixed shuffled order, each twelve times.
Matrix duplicate_rows() {
  const Matrix distinct = random_matrix(50, 30, 1.0, 5);
  Matrix m;
  m.N = 600;
  m.M = 30;
  cv::RNG rng(6);
  for (int32_t r = 0; r < m.N; ++r) {
    const int32_t source = (r * 17 + rng.uniform(0, 3)) % 50;
    m.data.insert(m.data.end(), distinct.data.begin() + source * 30,
                  distinct.data.begin() + (source + 1) * 30);
  }
  return m;
}

// Rows with one value each replaced by `specials[s]`, in row rows[s]. Rows that are not
// seeds keep every centroid of the first pass finite; a seed row makes one non-finite.
Matrix with_specials(Matrix m, const std::vector<double>& specials,
                     const std::vector<int32_t>& rows) {
  for (size_t s = 0; s < specials.size(); ++s) {
    m.data[static_cast<size_t>(rows[s]) * m.M + (7 * s + 3) % m.M] = specials[s];
  }
  return m;
}

struct RunCase {
  std::string name;
  Matrix matrix;
  int32_t k;
};

std::vector<RunCase> run_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<RunCase> cases;
  cases.push_back({"random rows", random_matrix(1000, 300, 1.0, 1), 256});
  cases.push_back({"interior tile of the sample", sample_tile(180, 200, 160), 256});
  cases.push_back({"sample tile, face", sample_tile(40, 170, 64), 256});
  cases.push_back({"sample tile, flag", sample_tile(10, 10, 64), 100});
  const cv::Mat flat(40, 40, CV_8UC3, cv::Scalar(90, 91, 92));
  cases.push_back({"flat tile", tile_patches(flat), 256});
  cases.push_back({"saturated tile", saturated_tile(), 64});
  cases.push_back({"duplicate rows", duplicate_rows(), 64});
  cases.push_back({"fewer rows than clusters", random_matrix(36, 300, 1.0, 2), 256});
  cases.push_back({"as many rows as clusters", random_matrix(40, 7, 1.0, 3), 40});
  cases.push_back({"one cluster", random_matrix(500, 12, 1.0, 4), 1});
  cases.push_back({"one row", random_matrix(1, 5, 1.0, 4), 3});
  cases.push_back({"rows past a block, odd width", random_matrix(97, 37, 1.0, 7), 65});
  cases.push_back({"one dimension", random_matrix(300, 1, 1.0, 8), 13});
  cases.push_back({"subnormal doubles", random_matrix(200, 20, 1e-310, 10), 16});
  cases.push_back({"squares below the float range", random_matrix(200, 20, 1e-21, 11), 16});
  cases.push_back({"large values within the bounds", random_matrix(200, 20, 0x1p39, 12), 16});
  cases.push_back({"huge values", random_matrix(200, 20, 1e200, 13), 16});
  // Specials in rows that are not seeds (the stride is 12) leave the first pass's centroids
  // finite, so only those rows fall back; in a seed row they make a centroid non-finite.
  cases.push_back({"a few huge values",
                   with_specials(random_matrix(300, 20, 1.0, 14), {1e300, -3e12, 2e150},
                                 {3, 50, 299}),
                   24});
  cases.push_back({"NaN and infinities",
                   with_specials(random_matrix(300, 20, 1.0, 15), {nan, inf, -inf, inf},
                                 {5, 7, 100, 201}),
                   24});
  cases.push_back(
      {"NaN in the first seed", with_specials(random_matrix(300, 20, 1.0, 16), {nan}, {0}), 24});
  cases.push_back({"infinity in the first seed",
                   with_specials(random_matrix(300, 20, 1.0, 17), {-inf, nan}, {0, 13}), 24});
  return cases;
}

// One record assigned by the one-centroid loop and one per path by the bounded search, pass
// by pass as kmeans_run does; labels, distances, centroids and counts compared bit for bit.
TEST(BoundedAssignment, EveryPassEqualsTheOneCentroidLoopOnEveryPath) {
  for (const RunCase& c : run_cases()) {
    SCOPED_TRACE(c.name);
    const Matrix& m = c.matrix;
    const size_t centroid_bytes = sizeof(double) * static_cast<size_t>(c.k) * m.M;
    KMeans* reference = plumo::kmeans_create(m.data.data(), m.N, m.M, c.k);
    std::vector<KMeans*> fast;
    const std::vector<SimdPath> paths = plumo::available_simd_paths();
    for (size_t p = 0; p < paths.size(); ++p) {
      fast.push_back(plumo::kmeans_create(m.data.data(), m.N, m.M, c.k));
    }
    reference->iter = 0;
    for (KMeans* km : fast) km->iter = 0;
    bool converged = false;
    while (!converged) {
      std::memcpy(reference->prev_labels, reference->labels, sizeof(int32_t) * m.N);
      plumo::kmeans_assign_reference(reference);
      plumo::kmeans_update_reference(reference);
      reference->iter += 1;
      converged = plumo::kmeans_converged(reference);
      for (size_t p = 0; p < paths.size(); ++p) {
        SCOPED_TRACE(std::string(plumo::simd_path_name(paths[p])) + " pass " +
                     std::to_string(reference->iter));
        KMeans* km = fast[p];
        plumo::force_simd_path(paths[p]);
        std::memcpy(km->prev_labels, km->labels, sizeof(int32_t) * m.N);
        plumo::kmeans_assign(km);
        ASSERT_EQ(std::memcmp(km->labels, reference->labels, sizeof(int32_t) * m.N), 0);
        EXPECT_EQ(std::memcmp(km->dists, reference->dists, sizeof(double) * c.k), 0);
        plumo::kmeans_update(km);
        km->iter += 1;
        ASSERT_EQ(std::memcmp(km->centroids, reference->centroids, centroid_bytes), 0);
        ASSERT_EQ(std::memcmp(km->counts, reference->counts, sizeof(int32_t) * c.k), 0);
        EXPECT_EQ(plumo::kmeans_converged(km), converged);
      }
    }
    for (KMeans* km : fast) plumo::kmeans_release(km);
    plumo::kmeans_release(reference);
  }
  plumo::force_simd_path(plumo::available_simd_paths().back());
}

// Centroids in pairs around chosen rows: the second of each pair is the first reflected
// through its row (the differences to the row permuted, d -> M - 1 - d), so both are at the
// same real distance and differ only in the rounding of the exact sums, far below what the
// float product can resolve. Only the exact check can tell which is nearer.
TEST(BoundedAssignment, NearTiesBelowFloatPrecisionAreSettledExactly) {
  const int32_t N = 400, M = 300, k = 128;
  const Matrix rows = random_matrix(N, M, 1.0, 21);
  cv::RNG rng(22);
  std::vector<double> centroids(static_cast<size_t>(k) * M);
  std::vector<int32_t> paired_rows;
  for (int32_t j = 0; j < k; j += 2) {
    const int32_t row = (j / 2) * 6;
    paired_rows.push_back(row);
    const double* x = rows.data.data() + static_cast<size_t>(row) * M;
    double* first = centroids.data() + static_cast<size_t>(j) * M;
    double* second = first + M;
    for (int32_t d = 0; d < M; ++d) first[d] = x[d] + rng.gaussian(0.05);
    for (int32_t d = 0; d < M; ++d) second[d] = x[d] + (first[M - 1 - d] - x[M - 1 - d]);
  }
  KMeans* km = plumo::kmeans_create(rows.data.data(), N, M, k);
  std::memcpy(km->centroids, centroids.data(), sizeof(double) * centroids.size());
  plumo::kmeans_assign_reference(km);
  const std::vector<int32_t> reference(km->labels, km->labels + N);
  // The test has teeth: each row goes to its own pair, and the second member wins some.
  int32_t second_wins = 0;
  for (size_t p = 0; p < paired_rows.size(); ++p) {
    ASSERT_EQ(reference[paired_rows[p]] / 2, static_cast<int32_t>(p));
    second_wins += reference[paired_rows[p]] % 2;
  }
  EXPECT_GT(second_wins, 4);
  EXPECT_LT(second_wins, static_cast<int32_t>(paired_rows.size()) - 4);
  expect_every_path_assigns(km, reference);
  plumo::kmeans_release(km);
}

TEST(BoundedAssignment, WholeRunEqualsTheReferenceRunOnEveryPath) {
  const Matrix m = sample_tile(300, 40, 96);
  KMeans* reference = plumo::kmeans_create(m.data.data(), m.N, m.M, 256);
  reference->iter = 0;
  do {
    std::memcpy(reference->prev_labels, reference->labels, sizeof(int32_t) * m.N);
    plumo::kmeans_assign_reference(reference);
    plumo::kmeans_update_reference(reference);
    reference->iter += 1;
  } while (!plumo::kmeans_converged(reference));
  for (SimdPath path : plumo::available_simd_paths()) {
    SCOPED_TRACE(plumo::simd_path_name(path));
    plumo::force_simd_path(path);
    KMeans* km = plumo::kmeans_create(m.data.data(), m.N, m.M, 256);
    plumo::kmeans_run(km);
    EXPECT_EQ(km->iter, reference->iter);
    EXPECT_EQ(std::memcmp(km->labels, reference->labels, sizeof(int32_t) * m.N), 0);
    EXPECT_EQ(std::memcmp(km->centroids, reference->centroids, sizeof(double) * 256 * m.M), 0);
    plumo::kmeans_release(km);
  }
  plumo::force_simd_path(plumo::available_simd_paths().back());
  plumo::kmeans_release(reference);
}

}  // namespace bounded

namespace bounded {

// A row whose quantization errors all push one estimate the same way: the row's first value
// 1 sets its quantization step to 2^-12 (the largest power of two that keeps 1 within the
// 16-bit range for M = 64), and its other values, 0.49 of that step, all round to 0; the
// nearer centroid, all ones (on its own grid, with the centroids' mean at 0), then has its
// integer estimate too high by nearly all of the quantization term of its margin. The
// competitor differs from the row in the first value only (so its estimate is almost exact)
// and is a hair farther. A margin short of about two thirds of the derived one drops the
// nearer centroid from the candidates; the exact checks alone cannot bring it back.
TEST(BoundedAssignment, QuantizationErrorsOfOneSignKeepTheNearestCentroid) {
  const int32_t N = 12, M = 64, k = 4;
  std::vector<double> rows(static_cast<size_t>(N) * M, 0.49 * 0x1p-12);
  for (int32_t r = 0; r < N; ++r) rows[static_cast<size_t>(r) * M] = 1.0;
  const double* x = rows.data();
  double nearest_distance = 0.0, rest = 0.0;
  for (int32_t d = 0; d < M; ++d) nearest_distance += (x[d] - 1.0) * (x[d] - 1.0);
  for (int32_t d = 1; d < M; ++d) rest += x[d] * x[d];
  // Centroids 0 and 1, and their mirror images, so that the centroids' mean is exactly 0.
  std::vector<double> centroids(static_cast<size_t>(k) * M, 0.0);
  for (int32_t d = 0; d < M; ++d) centroids[d] = 1.0;
  centroids[M] = 1.0 + std::sqrt(nearest_distance + 1e-4 - rest);
  for (int32_t e = 0; e < 2 * M; ++e) centroids[2 * M + e] = -centroids[e];

  KMeans* km = plumo::kmeans_create(rows.data(), N, M, k);
  std::memcpy(km->centroids, centroids.data(), sizeof(double) * centroids.size());
  plumo::kmeans_assign_reference(km);
  const std::vector<int32_t> reference(km->labels, km->labels + N);
  ASSERT_EQ(reference[0], 0);  // the test has teeth: centroid 1 is only just farther
  ASSERT_LT(km->dists[0], km->dists[1]);
  ASSERT_LT(km->dists[1], km->dists[0] + 2e-4);
  expect_every_path_assigns(km, reference);
  plumo::kmeans_release(km);
}

}  // namespace bounded

namespace exact_pairs {

// Every path's exact distances of (row, centroid) pairs equal the one-centroid loop's sum,
// bit for bit (NaNs of either sign alike): dimensions that fill no whole vector, pair counts
// around the eight a vector pass takes, repeated rows and centroids, NaN and infinities.
TEST(ExactPairDistances, EveryPathEqualsTheSumInDimensionOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const int32_t M : {1, 3, 4, 5, 8, 299, 300}) {
    for (const int32_t count : {0, 1, 7, 8, 9, 17, 40}) {
      SCOPED_TRACE("M " + std::to_string(M) + ", " + std::to_string(count) + " pairs");
      const int32_t rows_in_data = 11, centroid_count = 9;
      cv::Mat data(rows_in_data, M, CV_64F), centroids(centroid_count, M, CV_64F);
      cv::RNG random(M * 100 + count);
      random.fill(data, cv::RNG::UNIFORM, -3.0, 3.0);
      random.fill(centroids, cv::RNG::UNIFORM, -3.0, 3.0);
      // Sums whose rounding depends on the order: one large term among small ones.
      data.at<double>(1, M - 1) = 1e17;
      data.at<double>(2, 0) = inf;
      centroids.at<double>(3, M / 2) = nan;
      std::vector<int32_t> rows(count), cents(count);
      for (int32_t p = 0; p < count; ++p) {
        rows[p] = (p * 5) % rows_in_data;
        cents[p] = (p * 7 + p / 3) % centroid_count;
      }
      std::vector<double> expected(count);
      for (int32_t p = 0; p < count; ++p) {
        double sum = 0.0;
        for (int32_t d = 0; d < M; ++d) {
          const double difference = data.at<double>(rows[p], d) - centroids.at<double>(cents[p], d);
          sum += difference * difference;
        }
        expected[p] = sum;
      }
      for (plumo::SimdPath path : plumo::available_simd_paths()) {
        plumo::force_simd_path(path);
        std::vector<double> got(count + 1, -1.0);
        plumo::centroid_search::exact_pair_distances(data.ptr<double>(), M, centroids.ptr<double>(),
                                                     rows.data(), cents.data(), count, got.data());
        for (int32_t p = 0; p < count; ++p) {
          const bool both_nan = std::isnan(got[p]) && std::isnan(expected[p]);
          EXPECT_TRUE(both_nan || std::memcmp(&got[p], &expected[p], sizeof(double)) == 0)
              << plumo::simd_path_name(path) << ", pair " << p << ": " << got[p] << " vs "
              << expected[p];
        }
        EXPECT_EQ(got[count], -1.0) << "written past the pairs";
      }
      plumo::force_simd_path(plumo::available_simd_paths().back());
    }
  }
}

}  // namespace exact_pairs
