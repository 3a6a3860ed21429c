// SPDX-License-Identifier: Apache-2.0
// Cluster shrinkage and the tile pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <tbb/global_control.h>

#include "numerics/kmeans.hpp"
#include "denoiser/patch_matrices.hpp"

#include "denoiser/cluster_shrinkage.hpp"
#include "numerics/simd_path.hpp"
#include "denoiser/tile_pipeline.hpp"

namespace {

// ---------------------------------------------------------------- choose_rank

struct RankCase {
  const char* name;
  std::vector<double> w;
  double T;
  int32_t expected;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class ChooseRank : public ::testing::TestWithParam<RankCase> {};

TEST_P(ChooseRank, ReturnsLastKeptComponent) {
  const RankCase& c = GetParam();
  EXPECT_EQ(plumo::choose_rank(static_cast<int32_t>(c.w.size()), c.w.data(), c.T), c.expected);
}

const double tiny = std::ldexp(1.0, -27);  // its square is 2^-54

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseRank,
    ::testing::Values(
        // Up to 8 values the search starts at n, where the tail is empty.
        RankCase{"SmallStartsAtN", {3, 2, 1}, 0.5, 2},
        RankCase{"SmallStepsDown", {3, 2, 1}, 1.0, 1},
        RankCase{"TailEqualToThresholdIsNotAbove", {3, 2, 1}, 5.0, 0},
        RankCase{"NothingAboveThreshold", {3, 2, 1}, 14.0, -1},
        RankCase{"EightOnes", {1, 1, 1, 1, 1, 1, 1, 1}, 0.5, 7},
        RankCase{"NoValues", {}, 0.5, -1},
        // Beyond 8 values the search starts at n / 2 and stops there at once.
        RankCase{"LargeStopsAtHalf", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 30.0, 5},
        RankCase{"LargeStepsDownFromHalf", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 60.0, 4},
        RankCase{"NineValuesStartAtFour", {9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.5, 4},
        // The tail is summed from the smallest value up: four 2^-54 lift 1 above 1,
        // which adding them to 1 one by one would not.
        RankCase{"TailSummedFromTheEnd", {1.0, tiny, tiny, tiny, tiny}, 1.0, 0}),
    [](const ::testing::TestParamInfo<RankCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- denoise_cluster

cv::Mat labels_of(std::initializer_list<int> values) {
  cv::Mat labels(static_cast<int>(values.size()), 1, CV_32S);
  int r = 0;
  for (int v : values) labels.at<int32_t>(r++) = v;
  return labels;
}

cv::Mat noise_table(double value) { return cv::Mat(32, 1, CV_64F, cv::Scalar(value)); }

bool bitwise_equal(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

cv::Mat random_rows(int rows, int cols, double low, double high, uint64_t seed) {
  cv::Mat P(rows, cols, CV_64F);
  cv::RNG rng(seed);
  rng.fill(P, cv::RNG::UNIFORM, low, high);
  return P;
}

// Mean of the given rows, summed in row order and divided by their count.
cv::Mat row_mean(const cv::Mat& P, const std::vector<int>& rows) {
  cv::Mat mean = cv::Mat::zeros(1, P.cols, CV_64F);
  for (int r : rows) {
    for (int d = 0; d < P.cols; ++d) mean.at<double>(d) += P.at<double>(r, d);
  }
  for (int d = 0; d < P.cols; ++d) mean.at<double>(d) /= static_cast<double>(rows.size());
  return mean;
}

TEST(DenoiseCluster, EmptyAndSingleMemberClustersLeaveRowsAlone) {
  const cv::Mat P = random_rows(4, 6, 0, 1, 1);
  const cv::Mat labels = labels_of({0, 2, 0, 0});
  for (int cluster : {1, 2, 7}) {
    cv::Mat Q = P.clone();
    plumo::denoise_cluster(cluster, Q, labels, noise_table(0.0));
    EXPECT_TRUE(bitwise_equal(Q, P)) << "cluster " << cluster;
  }
}

TEST(DenoiseCluster, IdenticalPatchesStay) {
  cv::Mat P(5, 300, CV_64F);
  cv::Mat row = random_rows(1, 300, 0, 1, 2);
  for (int r = 0; r < 5; ++r) row.copyTo(P.row(r));
  const cv::Mat before = P.clone();
  plumo::denoise_cluster(3, P, labels_of({3, 3, 3, 3, 3}), noise_table(0.0));
  // The mean of five equal values may differ from them in the last bit, no more.
  EXPECT_LT(cv::norm(P, before, cv::NORM_INF), 1e-15);
  for (int r = 1; r < 5; ++r) EXPECT_TRUE(bitwise_equal(P.row(r), P.row(0)));
}

TEST(DenoiseCluster, LowEnergyCollapsesMembersToTheMean) {
  cv::Mat P = random_rows(6, 30, 0.40, 0.41, 3);
  const cv::Mat before = P.clone();
  const cv::Mat labels = labels_of({1, 0, 1, 1, 0, 1});
  plumo::denoise_cluster(1, P, labels, noise_table(0.1));  // T = 0.01 * 30 * 4, far above E
  const cv::Mat mean = row_mean(before, {0, 2, 3, 5});
  for (int r : {0, 2, 3, 5}) EXPECT_TRUE(bitwise_equal(P.row(r), mean)) << "row " << r;
  for (int r : {1, 4}) EXPECT_TRUE(bitwise_equal(P.row(r), before.row(r))) << "row " << r;
}

// Runs one cluster holding every row of P and returns the largest change of any sample.
double change_of_full_cluster(cv::Mat& P, const cv::Mat& noise) {
  const cv::Mat before = P.clone();
  cv::Mat labels(P.rows, 1, CV_32S, cv::Scalar(0));
  plumo::denoise_cluster(0, P, labels, noise);
  return cv::norm(P, before, cv::NORM_INF);
}

TEST(DenoiseCluster, StrongSmallClusterKeepsEveryComponent) {
  // Five members of 300 values: decomposed transposed, 5 components, all above the floor.
  cv::Mat P = random_rows(5, 300, 0, 1, 4);
  EXPECT_LT(change_of_full_cluster(P, noise_table(0.0)), 1e-12);
}

TEST(DenoiseCluster, AtLeastAsManyMembersAsColumnsNeedsNoTranspose) {
  cv::Mat P = random_rows(12, 4, 0, 1, 5);
  EXPECT_LT(change_of_full_cluster(P, noise_table(0.0)), 1e-12);
}

// Mean plus the projection of each centred row onto the leading `keep` right singular
// vectors, computed with OpenCV's decomposition as an independent oracle.
cv::Mat projected_rows(const cv::Mat& P, int keep) {
  cv::Mat mean;
  cv::reduce(P, mean, 0, cv::REDUCE_AVG, CV_64F);
  cv::Mat centred = P - cv::repeat(mean, P.rows, 1);
  cv::SVD decomposition(centred, cv::SVD::FULL_UV);
  const cv::Mat basis = decomposition.vt.rowRange(0, keep);
  return cv::repeat(mean, P.rows, 1) + centred * basis.t() * basis;
}

TEST(DenoiseCluster, LargeClusterIsRebuiltFromHalfTheComponentsPlusOne) {
  // 40 x 20 and 20 x 40: 20 singular values, search starts at 10, all tails far above T.
  for (const cv::Size shape : {cv::Size(20, 40), cv::Size(40, 20)}) {
    cv::Mat P = random_rows(shape.height, shape.width, 0, 1, 6);
    const cv::Mat expected = projected_rows(P, 11);
    cv::Mat labels(P.rows, 1, CV_32S, cv::Scalar(0));
    plumo::denoise_cluster(0, P, labels, noise_table(0.0));
    EXPECT_LT(cv::norm(P, expected, cv::NORM_INF), 1e-10) << shape;
  }
}

// Two members of two samples whose mean patch has the given brightness; deviation d.
cv::Mat pair_around(double brightness, double d) {
  cv::Mat P(2, 2, CV_64F);
  P.at<double>(0, 0) = brightness - d;
  P.at<double>(0, 1) = brightness + d;
  P.at<double>(1, 0) = brightness + d;
  P.at<double>(1, 1) = brightness - d;
  return P;
}

bool collapsed(const cv::Mat& P, double brightness) {
  return P.at<double>(0, 0) == brightness && P.at<double>(1, 1) == brightness;
}

struct BinCase {
  const char* name;
  double brightness;
  int bin;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const BinCase& c, std::ostream* os) { *os << c.name; }

class BrightnessBin : public ::testing::TestWithParam<BinCase> {};

// Only the expected bin holds a noise level large enough to collapse the pair.
TEST_P(BrightnessBin, LooksUpTheExpectedBin) {
  const BinCase& c = GetParam();
  const double d = 1.0 / 256;
  for (int bin = 0; bin < 32; ++bin) {
    cv::Mat noise = noise_table(0.0);
    noise.at<double>(bin) = 1.0;
    cv::Mat P = pair_around(c.brightness, d);
    plumo::denoise_cluster(0, P, labels_of({0, 0}), noise);
    EXPECT_EQ(collapsed(P, c.brightness), bin == c.bin) << "bin " << bin;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrightnessBin,
    ::testing::Values(BinCase{"HalfBinGoesUp", 0.5 / 32, 1},
                      BinCase{"JustBelowHalfBin", 0.5 / 32 - std::ldexp(1.0, -20), 0},
                      BinCase{"Black", 0.0 + 1.0 / 128, 0},
                      BinCase{"Middle", 16.0 / 32, 16},
                      BinCase{"JustBelowTopEdge", 30.5 / 32 - std::ldexp(1.0, -20), 30},
                      BinCase{"TopEdge", 30.5 / 32, 31},
                      BinCase{"WhiteIsCapped", 1.0, 31}),
    [](const ::testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

TEST(DenoiseCluster, NoiseBelowTheFloorUsesTheFloor) {
  // Energy 4 d^2 with d = 0.0019 lies under the floor's threshold 4 / 510^2, so the pair
  // collapses for a level of 0 or 0.001; taken as it stands, 0.001 would keep it apart.
  for (double level : {0.0, 0.001}) {
    cv::Mat P = pair_around(0.5, 0.0019);
    plumo::denoise_cluster(0, P, labels_of({0, 0}), noise_table(level));
    EXPECT_TRUE(collapsed(P, 0.5)) << "level " << level;
  }
  cv::Mat P = pair_around(0.5, 0.0021);  // just above the floor's threshold
  plumo::denoise_cluster(0, P, labels_of({0, 0}), noise_table(0.0));
  EXPECT_FALSE(collapsed(P, 0.5));
}

// ---------------------------------------------------------------- denoise_tile

cv::Mat noisy_tile(int rows, int cols, uint64_t seed) {
  cv::Mat tile(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(tile, cv::RNG::NORMAL, 128, 25);
  return tile;
}

class TileShape : public ::testing::TestWithParam<cv::Size> {};

TEST_P(TileShape, OutputHasTheTilesSizeAndType) {
  const cv::Size size = GetParam();
  const cv::Mat tile = noisy_tile(size.height, size.width, 11);
  cv::Mat out;
  plumo::denoise_tile(tile, out, 10, 256, 2);
  EXPECT_EQ(out.size(), tile.size());
  EXPECT_EQ(out.type(), CV_8UC3);
}

// Border tiles differ from the 160 x 160 interior; 20 x 20 has 36 patches for 256 clusters.
INSTANTIATE_TEST_SUITE_P(Sizes, TileShape,
                         ::testing::Values(cv::Size(10, 10), cv::Size(20, 20), cv::Size(13, 11),
                                           cv::Size(48, 37), cv::Size(15, 64)));

TEST(DenoiseTile, UniformTileWithEvenSidesComesBackUnchanged) {
  for (const cv::Size size : {cv::Size(10, 10), cv::Size(30, 20), cv::Size(64, 48)}) {
    const cv::Mat tile(size, CV_8UC3, cv::Scalar(12, 200, 77));
    cv::Mat out;
    plumo::denoise_tile(tile, out, 10, 256, 2);
    EXPECT_EQ(cv::norm(out, tile, cv::NORM_INF), 0) << size;
  }
}

TEST(DenoiseTile, RegressionUncoveredLastRowAndColumnKeepTheirValues) {
  // Odd sides: no 10 x 10 patch at step 2 reaches the last row or column.
  const cv::Mat tile = noisy_tile(31, 27, 12);
  cv::Mat out;
  plumo::denoise_tile(tile, out, 10, 256, 2);
  EXPECT_EQ(cv::norm(out.row(30), tile.row(30), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(out.col(26), tile.col(26), cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(out.row(29), tile.row(29), cv::NORM_INF), 0);  // covered rows change
}

TEST(DenoiseTile, TilesSmallerThanAPatchComeBackUnchanged) {
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(40, 9), cv::Size(9, 40), cv::Size(9, 9)}) {
    const cv::Mat tile = noisy_tile(size.height, size.width, 13);
    cv::Mat out;
    plumo::denoise_tile(tile, out, 10, 256, 2);
    EXPECT_EQ(cv::norm(out, tile, cv::NORM_INF), 0) << size;
  }
}

TEST(DenoiseTile, ReducesNoiseOnAFlatTile) {
  const cv::Mat clean(64, 64, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::Mat noise(64, 64, CV_16SC3);
  cv::RNG rng(14);
  rng.fill(noise, cv::RNG::NORMAL, 0, 10);
  cv::Mat tile;
  cv::add(clean, noise, tile, cv::noArray(), CV_8UC3);
  cv::Mat out;
  plumo::denoise_tile(tile, out, 10, 256, 2);
  // Measured: the error falls to 0.71 of the input's.
  EXPECT_LT(cv::norm(out, clean, cv::NORM_L2), 0.8 * cv::norm(tile, clean, cv::NORM_L2));
}

// ---------------------------------------------------------------- with a worker's scratch

cv::Mat sample_photograph() {
  return cv::imread(std::string(PLUMO_SOURCE_DIR) + "/samples/astronaut_noisy_sigma15_seed7.png",
                    cv::IMREAD_COLOR);
}

TEST(ClusterMembers, CountingSortListsEveryClusterInIncreasingRowOrder) {
  const cv::Mat labels = labels_of({3, 0, 3, 1, 3, 0, 4, 3, 0, 1});
  plumo::ClusterScratch scratch;
  plumo::gather_cluster_members(labels, 6, scratch);
  const std::vector<std::vector<double>> expected{{1, 5, 8}, {3, 9}, {}, {0, 2, 4, 7}, {6}, {}};
  for (int i = 0; i < 6; ++i) {
    int c = -1;
    const double* members = plumo::cluster_members(scratch, i, c);
    EXPECT_EQ(std::vector<double>(members, members + c), expected[i]) << "cluster " << i;
  }
  // Fewer clusters and rows on the next tile: nothing of the first gathering is left over.
  plumo::gather_cluster_members(labels_of({1, 1, 0}), 2, scratch);
  int c = -1;
  const double* members = plumo::cluster_members(scratch, 0, c);
  EXPECT_EQ(std::vector<double>(members, members + c), std::vector<double>{2});
  members = plumo::cluster_members(scratch, 1, c);
  EXPECT_EQ(std::vector<double>(members, members + c), (std::vector<double>{0, 1}));
}

// Squares 1 and four of 2^-54: added in order each small one is lost (E = 1); small ones
// first they make 1 + 2^-52. The comparison must follow the ordered sum at that tie and may
// skip it only when the other order settles the answer.
TEST(EnergyReaches, FollowsTheOrderedSumAtNearTies) {
  const std::vector<double> deviations{1.0, 0x1p-27, 0x1p-27, 0x1p-27, 0x1p-27};
  double ordered = 0.0, other = 0.0;
  for (double x : deviations) ordered += x * x;
  for (size_t i = deviations.size(); i-- > 0;) other += deviations[i] * deviations[i];
  ASSERT_EQ(ordered, 1.0);
  ASSERT_EQ(other, 1.0 + 0x1p-52);
  const double nan = std::nan("");
  struct Case {
    const char* name;
    double other_order, T;
    bool reaches, calls_ordered;
  };
  const Case cases[] = {
      {"tie at the ordered sum", other, 1.0, true, true},
      {"one step above the ordered sum", other, 1.0 + 0x1p-52, false, true},
      {"far below", other, 0.5, true, false},
      {"far above", other, 3.0, false, false},
      {"zero energy, zero threshold", 0.0, 0.0, true, false},
      {"other order not a number", nan, 1.0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const bool reaches = plumo::energy_reaches(c.other_order, deviations.size(), c.T, [&] {
      ++calls;
      return ordered;
    });
    EXPECT_EQ(reaches, c.reaches);
    EXPECT_EQ(calls > 0, c.calls_ordered);
  }
}

// Up to svd_batch_limit (3) consecutive clusters whose decomposed matrix has at most
// batched_columns (64) columns go together; any other goes alone, and so does a small one
// between two that do.
TEST(GroupClusters, BatchesSmallClustersAndLeavesLargeOnesAlone) {
  ASSERT_EQ(plumo::svd_batch_limit, 3);
  ASSERT_EQ(plumo::batched_columns, 64);
  struct Case {
    const char* name;
    std::vector<int> sizes;  // members of the clusters, in the order given
    int cols;
    std::vector<int> starts;
  };
  const Case cases[] = {
      {"none", {}, 300, {0}},
      {"one small", {5}, 300, {0, 1}},
      {"full batches and the rest", {2, 5, 9, 3, 4, 6, 7}, 300, {0, 3, 6, 7}},
      {"large ones alone", {2, 5, 65, 3, 1000, 64, 8}, 300, {0, 2, 3, 4, 5, 7}},
      {"few samples: every cluster is narrow", {500, 900, 70, 80}, 12, {0, 3, 4}},
      {"wide samples and members", {65, 66}, 65, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order lists the clusters backwards, as a sort would: cluster order[p] has
    // sizes[p] members.
    const int count = static_cast<int>(c.sizes.size());
    std::vector<int> order(count), members(count), first_member(count + 1, 0);
    for (int p = 0; p < count; ++p) {
      order[p] = count - 1 - p;
      members[order[p]] = c.sizes[p];
    }
    for (int i = 0; i < count; ++i) first_member[i + 1] = first_member[i] + members[i];
    std::vector<int> starts(count + 1, -1);
    const int groups =
        plumo::group_clusters(order.data(), count, first_member.data(), c.cols, starts.data());
    EXPECT_EQ(std::vector<int>(starts.begin(), starts.begin() + groups + 1), c.starts);
  }
}

// Every cluster through the per-cluster reference, one call per index.
void denoise_clusters_one_by_one(cv::Mat& P, const cv::Mat& labels, int clusters,
                                 const cv::Mat& noise) {
  for (int i = 0; i < clusters; ++i) plumo::denoise_cluster(i, P, labels, noise);
}

struct ClustersCase {
  const char* name;
  int rows, cols, clusters;
  double noise_level;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const ClustersCase& c, std::ostream* os) { *os << c.name; }

class DenoiseClusters : public ::testing::TestWithParam<ClustersCase> {};

// Random labels give empty, single and large clusters; the noise level decides between
// collapse, a partial reconstruction and keeping every component.
TEST_P(DenoiseClusters, EqualTheOneByOneFormBitForBit) {
  const ClustersCase& c = GetParam();
  cv::Mat P = random_rows(c.rows, c.cols, 0.2, 0.8, 17);
  cv::Mat labels(c.rows, 1, CV_32S);
  cv::RNG(18).fill(labels, cv::RNG::UNIFORM, 0, c.clusters);
  const cv::Mat noise = noise_table(c.noise_level);
  cv::Mat expected = P.clone();
  denoise_clusters_one_by_one(expected, labels, c.clusters, noise);
  plumo::ClusterScratch scratch;
  for (plumo::SimdPath path : plumo::available_simd_paths()) {
    plumo::force_simd_path(path);
    for (int round = 0; round < 2; ++round) {  // the second round reuses the scratch
      cv::Mat Q = P.clone();
      plumo::denoise_clusters(Q, labels, c.clusters, noise, scratch);
      EXPECT_TRUE(bitwise_equal(Q, expected))
          << plumo::simd_path_name(path) << ", round " << round;
    }
  }
  plumo::force_simd_path(plumo::available_simd_paths().back());
  EXPECT_FALSE(bitwise_equal(expected, P));  // the clusters did change
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DenoiseClusters,
    ::testing::Values(
        // About 4 members of 300 values: transposed, all kept or partly kept.
        ClustersCase{"small_clusters_low_noise", 200, 300, 50, 0.0},
        ClustersCase{"small_clusters_some_noise", 200, 300, 50, 0.05},
        // About 40 members of 12 values: decomposed untransposed.
        ClustersCase{"large_clusters", 400, 12, 10, 0.02},
        // Noise far above the spread: every cluster collapses to its mean.
        ClustersCase{"collapse", 120, 30, 7, 1.0},
        // More clusters than rows: most are empty, some single.
        ClustersCase{"mostly_empty", 20, 30, 64, 0.01}),
    [](const ::testing::TestParamInfo<ClustersCase>& info) { return std::string(info.param.name); });

TEST(DenoiseClusters, RealClustersOfAnInteriorTileEqualTheOneByOneForm) {
  const cv::Mat photo = sample_photograph();
  ASSERT_FALSE(photo.empty());
  cv::Mat colour;
  photo(cv::Rect(240, 112, 160, 160)).convertTo(colour, CV_64F, 1.0 / 255);
  cv::Mat P;
  plumo::extract_patches(colour, P, 10, 2);
  plumo::KMeans* km = plumo::kmeans_create(P.ptr<double>(), P.rows, P.cols, 256);
  plumo::kmeans_run(km);
  const cv::Mat labels = cv::Mat(P.rows, 1, CV_32S, km->labels).clone();
  plumo::kmeans_release(km);
  cv::Mat noise = noise_table(0.03);
  noise.rowRange(0, 8).setTo(0.001);  // dark clusters keep components, bright ones less
  cv::Mat expected = P.clone();
  denoise_clusters_one_by_one(expected, labels, 256, noise);
  plumo::ClusterScratch scratch;
  for (plumo::SimdPath path : plumo::available_simd_paths()) {
    plumo::force_simd_path(path);
    cv::Mat Q = P.clone();
    plumo::denoise_clusters(Q, labels, 256, noise, scratch);
    EXPECT_TRUE(bitwise_equal(Q, expected)) << plumo::simd_path_name(path);
  }
  plumo::force_simd_path(plumo::available_simd_paths().back());
}

// One workspace serves tiles of changing sizes in turn, as a worker's does (and as the
// workspace denoise_tile keeps for its thread does); each result must be the reference's,
// bit for bit, whatever the tiles before it left in the workspace.
TEST(DenoiseTileInWorkspace, ReusedWorkspaceGivesTheReferenceBitsTileAfterTile) {
  const cv::Mat photo = sample_photograph();
  ASSERT_FALSE(photo.empty());
  const cv::Rect tiles[] = {{112, 112, 160, 160}, {0, 0, 48, 37},   {300, 40, 20, 20},
                            {400, 380, 9, 30},    {30, 300, 130, 101}, {240, 240, 160, 160}};
  plumo::TileWorkspace workspace;
  for (const cv::Rect& rect : tiles) {
    SCOPED_TRACE(rect);
    const cv::Mat tile = photo(rect).clone();
    cv::Mat expected, out;
    plumo::denoise_tile_reference(tile, expected, 10, 256, 2);
    plumo::denoise_tile_in_workspace(workspace, tile, out, 10, 256, 2);
    EXPECT_TRUE(bitwise_equal(out, expected));
    cv::Mat kept_out;  // the thread's kept workspace, reused in the same order
    plumo::denoise_tile(tile, kept_out, 10, 256, 2);
    EXPECT_TRUE(bitwise_equal(kept_out, expected));
  }
}

// A single tile with four workers: three have nothing to do but take a share of its clusters
// (and of its assignment's rows), each in scratch of its own; the tile must come out as when
// its thread works alone, and as the reference, on every vector path.
TEST(DenoiseTileInWorkspace, SharedClustersGiveTheSequentialBitsOnRealTiles) {
  const cv::Mat photo = sample_photograph();
  ASSERT_FALSE(photo.empty());
  const tbb::global_control four_workers(tbb::global_control::max_allowed_parallelism, 4);
  // An interior tile, one of the bottom row (188 high), and one with more clusters than fit.
  const cv::Rect tiles[] = {{240, 112, 160, 160}, {112, 324, 160, 188}, {0, 0, 48, 37}};
  plumo::TileWorkspace shared_workspace, sequential_workspace;
  for (plumo::SimdPath path : plumo::available_simd_paths()) {
    plumo::force_simd_path(path);
    for (const cv::Rect& rect : tiles) {
      SCOPED_TRACE(std::string(plumo::simd_path_name(path)) + " " + std::to_string(rect.width) +
                   " x " + std::to_string(rect.height));
      const cv::Mat tile = photo(rect).clone();
      cv::Mat expected, sequential, clusters, rows;
      plumo::denoise_tile_reference(tile, expected, 10, 256, 2);
      plumo::denoise_tile_in_workspace(sequential_workspace, tile, sequential, 10, 256, 2,
                                       plumo::WithinTile::sequential);
      plumo::denoise_tile_in_workspace(shared_workspace, tile, clusters, 10, 256, 2,
                                       plumo::WithinTile::clusters);
      plumo::denoise_tile_in_workspace(shared_workspace, tile, rows, 10, 256, 2,
                                       plumo::WithinTile::clusters_and_rows);
      EXPECT_TRUE(bitwise_equal(sequential, expected));
      EXPECT_TRUE(bitwise_equal(clusters, expected));
      EXPECT_TRUE(bitwise_equal(rows, expected));
    }
  }
  plumo::force_simd_path(plumo::available_simd_paths().back());
}

}  // namespace
