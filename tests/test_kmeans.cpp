// SPDX-License-Identifier: Apache-2.0
#include "numerics/kmeans.hpp"
#include "numerics/simd_path.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace plumo {
namespace {

// State of a record after a run capped at `passes` passes (the real cap is 3).
struct RunResult {
  std::vector<int32_t> labels;
  std::vector<double> centroids;
  std::vector<int32_t> counts;
  int32_t iter = 0;
};

RunResult run_kmeans(const std::vector<double>& data, int32_t M, int32_t k, int32_t passes = 3) {
  const int32_t N = static_cast<int32_t>(data.size()) / M;
  KMeans* km = kmeans_create(data.data(), N, M, k);
  EXPECT_EQ(km->max_iter, 3);
  km->max_iter = passes;
  kmeans_run(km);
  RunResult result;
  result.labels.assign(km->labels, km->labels + N);
  result.centroids.assign(km->centroids, km->centroids + k * M);
  result.counts.assign(km->counts, km->counts + k);
  result.iter = km->iter;
  kmeans_release(km);
  return result;
}

// Runs `check` once on every vector path the CPU has (each takes its own assignment kernels),
// then leaves the best path chosen again.
template <typename Check>
void on_every_path(Check check) {
  for (SimdPath path : available_simd_paths()) {
    SCOPED_TRACE(simd_path_name(path));
    force_simd_path(path);
    check();
  }
  force_simd_path(available_simd_paths().back());
}

// Rows of one value each, as M = 2 rows (value, 0).
std::vector<double> rows_of(const std::vector<double>& values) {
  std::vector<double> data;
  for (double x : values) {
    data.push_back(x);
    data.push_back(0.0);
  }
  return data;
}

TEST(KMeansSeed, EvenlySpacedRows) {
  struct Case {
    int32_t N, k, stride;
  };
  const Case cases[] = {{5776, 256, 22}, {36, 256, 0}, {4, 4, 0}, {5, 4, 1}, {9, 4, 2}, {1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.N) + " rows, " + std::to_string(c.k) + " clusters");
    const int32_t M = 3;
    std::vector<double> data(c.N * M);
    for (int32_t r = 0; r < c.N; ++r)
      for (int32_t d = 0; d < M; ++d) data[r * M + d] = 10.0 * r + d;
    KMeans* km = kmeans_create(data.data(), c.N, M, c.k);
    EXPECT_EQ(km->PP, data.data());
    for (int32_t j = 0; j < c.k; ++j)
      for (int32_t d = 0; d < M; ++d)
        ASSERT_EQ(km->centroids[j * M + d], data[j * c.stride * M + d]) << "centroid " << j;
    for (int32_t r = 0; r < c.N; ++r) {
      EXPECT_TRUE(km->labels[r] < 0 || km->labels[r] >= c.k) << "label " << r << " looks valid";
    }
    kmeans_release(km);
  }
  // The last seed of an interior tile.
  std::vector<double> data(5776);
  for (int32_t r = 0; r < 5776; ++r) data[r] = r;
  KMeans* km = kmeans_create(data.data(), 5776, 1, 256);
  EXPECT_EQ(km->centroids[1], 22.0);
  EXPECT_EQ(km->centroids[255], 5610.0);
  kmeans_release(km);
}

// 36 rows, 256 clusters: every seed is row 0 (value 0). Values 0..34 and 125 have mean 20.
class FewerRowsThanClusters : public testing::Test {
 protected:
  FewerRowsThanClusters() {
    std::vector<double> values;
    for (int32_t r = 0; r < 35; ++r) values.push_back(r);
    values.push_back(125.0);
    data = rows_of(values);
  }
  std::vector<double> data;
};

TEST_F(FewerRowsThanClusters, FirstPassPutsEveryRowInClusterZero) {
  const RunResult one = run_kmeans(data, 2, 256, 1);
  EXPECT_EQ(one.iter, 1);
  EXPECT_EQ(one.labels, std::vector<int32_t>(36, 0));
  EXPECT_EQ(one.counts[0], 36);
  EXPECT_EQ(one.centroids[0], 20.0);
  EXPECT_EQ(one.centroids[1], 0.0);
  for (int32_t j = 1; j < 256; ++j) {
    EXPECT_EQ(one.counts[j], 0);
    EXPECT_EQ(one.centroids[2 * j], 0.0);
  }
}

// Second pass: rows strictly nearer the origin than the mean go to cluster 1, the first zero
// centroid; row 10 is equally far from both and stays in cluster 0.
TEST_F(FewerRowsThanClusters, SecondPassSplitsBetweenMeanAndFirstZeroCentroid) {
  const RunResult two = run_kmeans(data, 2, 256, 2);
  std::vector<int32_t> expected(36, 0);
  for (int32_t r = 0; r < 10; ++r) expected[r] = 1;
  EXPECT_EQ(two.labels, expected);
  EXPECT_EQ(two.counts[0], 26);
  EXPECT_EQ(two.counts[1], 10);
  EXPECT_EQ(two.centroids[2], 4.5);
}

// Third pass: centroids 25.96, 4.5 and the origin (cluster 2 wins the tie among the zero
// centroids). The labels still change, but the cap ends the run.
TEST_F(FewerRowsThanClusters, CapEndsTheRunAfterThreePasses) {
  const RunResult full = run_kmeans(data, 2, 256);
  EXPECT_EQ(full.iter, 3);
  std::vector<int32_t> expected(36, 0);
  for (int32_t r = 0; r < 3; ++r) expected[r] = 2;
  for (int32_t r = 3; r < 16; ++r) expected[r] = 1;
  EXPECT_EQ(full.labels, expected);
}

TEST(KMeansRun, PassCountAndLabels) {
  struct Case {
    const char* name;
    std::vector<double> data;
    int32_t M, k;
    int32_t passes;
    std::vector<int32_t> labels;
  };
  // Blobs around 0, 10 and 20 in row groups of three; seeds are rows 0, 3 and 6.
  std::vector<double> blobs;
  for (int32_t r = 0; r < 12; ++r) {
    const double centre = 10.0 * ((r / 3) % 3);
    blobs.push_back(centre + 0.1 * (r % 3));
    blobs.push_back(-centre);
  }
  const Case cases[] = {
      {"separated blobs settle in the second pass", blobs, 2, 3, 2,
       {0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 0, 0}},
      {"one cluster", rows_of({4, -1, 7, 2, 9}), 2, 1, 2, {0, 0, 0, 0, 0}},
      {"identical rows", std::vector<double>(10 * 3, 0.5), 3, 4, 2, std::vector<int32_t>(10, 0)},
      {"identical zero rows", std::vector<double>(6 * 2, 0.0), 2, 3, 2, std::vector<int32_t>(6, 0)},
      // N = k: all seeds are row 0, so pass 1 ties everywhere; in pass 2 row 2 is as far
      // from the mean 4 as from the origin; in pass 3 row 3 is as far from 5 as from 1.
      {"as many rows as clusters, ties in every pass", rows_of({1, 2, 3, 10}), 2, 4, 3,
       {1, 1, 0, 0}},
  };
  on_every_path([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const RunResult result = run_kmeans(c.data, c.M, c.k);
      EXPECT_EQ(result.iter, c.passes);
      EXPECT_EQ(result.labels, c.labels);
    }
  });
}

// Seeds 3 and 3 (rows 0 and 1) tie, so cluster 1 is empty after pass 1 and restarts at the
// origin, where row -4 is nearer to it (16) than to the mean -9.5 (30.25). Left at 3 it
// would lose row -4 (49).
TEST(KMeansRun, EmptyClusterRestartsAtTheOrigin) {
  const std::vector<double> data = rows_of({3, 3, -40, -4});
  on_every_path([&] {
    const RunResult one = run_kmeans(data, 2, 2, 1);
    EXPECT_EQ(one.labels, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(one.counts, (std::vector<int32_t>{4, 0}));
    EXPECT_EQ(one.centroids, (std::vector<double>{-9.5, 0.0, 0.0, 0.0}));

    const RunResult two = run_kmeans(data, 2, 2, 2);
    EXPECT_EQ(two.labels, (std::vector<int32_t>{1, 1, 0, 1}));
  });
}

// A thread keeps its last released record for the next one of the same size: a run on a
// kept record, after a run on other data that changed its cap and every array, equals the
// run on a fresh record (made on a new thread, which has none kept).
TEST(KMeansRun, KeptRecordRunsAsAFreshOne) {
  const int32_t N = 400, M = 30, k = 16;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> first(N * M), second(N * M);
  for (double& v : first) v = 5.0 * unit(random);
  for (double& v : second) v = unit(random);

  RunResult fresh;
  std::thread([&] { fresh = run_kmeans(second, M, k); }).join();

  const RunResult earlier = run_kmeans(first, M, k, 1);
  EXPECT_EQ(earlier.iter, 1);
  KMeans* km = kmeans_create(second.data(), N, M, k);
  EXPECT_EQ(km->max_iter, 3);
  EXPECT_EQ(km->iter, 0);
  kmeans_run(km);
  EXPECT_EQ(km->iter, fresh.iter);
  EXPECT_EQ(std::vector<int32_t>(km->labels, km->labels + N), fresh.labels);
  EXPECT_EQ(std::vector<double>(km->centroids, km->centroids + k * M), fresh.centroids);
  EXPECT_EQ(std::vector<int32_t>(km->counts, km->counts + k), fresh.counts);
  kmeans_release(km);
}

// Terms 1e16, 1, 1, 1 summed in ascending order lose every 1 and tie with the plain 1e16 of
// centroid 1, so the row stays with centroid 0; any other grouping gives 1e16 + 2 or more.
TEST(KMeansArithmetic, DistanceSumsDimensionsInAscendingOrder) {
  const std::vector<double> data(4, 0.0);
  on_every_path([&] {
    KMeans* km = kmeans_create(data.data(), 1, 4, 2);
    const double centroids[] = {1e8, 1, 1, 1, 1e8, 0, 0, 0};
    for (int32_t e = 0; e < 8; ++e) km->centroids[e] = centroids[e];
    kmeans_assign(km);
    EXPECT_EQ(km->dists[0], 1e16);
    EXPECT_EQ(km->dists[1], 1e16);
    EXPECT_EQ(km->labels[0], 0);
    kmeans_release(km);
  });
}

// Rows added in row order: 1 + 1e16 rounds to 1e16, so the first column sums to 0; from the
// last row up it would be 1. Means are divided by the count: 5 / 3 differs from 5 * (1 / 3).
TEST(KMeansArithmetic, UpdateAddsRowsInOrderThenDivides) {
  const std::vector<double> data = {1.0, 1.0, 1e16, 2.0, -1e16, 2.0};
  ASSERT_NE(5.0 / 3.0, 5.0 * (1.0 / 3.0));
  on_every_path([&] {
    const RunResult one = run_kmeans(data, 2, 1, 1);
    EXPECT_EQ(one.centroids[0], 0.0);
    EXPECT_EQ(one.centroids[1], 5.0 / 3.0);
    EXPECT_EQ(one.counts[0], 3);
  });
}

TEST(KMeansCreateDeathTest, ArgumentChecksNameTheExpressionAndLine) {
  const double row[] = {1.0, 2.0};
  struct Case {
    const double* data;
    int32_t N, M, k;
    const char* message;
  };
  // Each case breaks every check from its own on, so the order of the checks shows.
  const Case cases[] = {
      {nullptr, -1, -1, -1, "Assertion failed: PP, file kmeans\\.cpp, line 16"},
      {row, -1, -1, -1, "Assertion failed: N >= 0, file kmeans\\.cpp, line 16"},
      {row, 1, -1, -1, "Assertion failed: M >= 0, file kmeans\\.cpp, line 16"},
      {row, 1, 2, -1, "Assertion failed: k >= 0, file kmeans\\.cpp, line 16"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(kmeans_create(c.data, c.N, c.M, c.k), c.message);
  }
}

}  // namespace
}  // namespace plumo
