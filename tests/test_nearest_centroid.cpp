// The vectorised assignment against the one-centroid-at-a-time reference, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "kmeans.hpp"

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
    plumo::kmeans_update(reference);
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
