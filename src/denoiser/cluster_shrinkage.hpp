// SPDX-License-Identifier: Apache-2.0
// Cluster PCA shrinkage: each cluster of patches becomes its mean plus the components of its
// deviation that rise above the expected noise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <opencv2/core.hpp>

#include "numerics/scratch_area.hpp"
#include "numerics/svd.hpp"

namespace plumo {

// ---------------------------------------------------------------- one cluster at a time
// The straightforward forms: each call finds its members by a scan of all labels and
// allocates its own matrices.

// Replaces every member of cluster i by the cluster mean plus the components of its
// deviation that rise above the noise expected at the cluster's brightness.
void denoise_cluster(int32_t i, cv::Mat& P, const cv::Mat& labels, const cv::Mat& noise);

// Adds to every member row of P the rank-limited reconstruction of `centred` (c x cols).
// `members` holds the c member row numbers as doubles; `centred` may be overwritten.
void low_rank_add(const double* members, cv::Mat& centred, cv::Mat& P, double T);

// Whether E >= T, where E = ordered() is n rounded squares summed in one order and
// `other_order` the same squares summed in any other: a bound on the difference of two such
// sums settles all but near ties, for which `ordered` is called.
bool energy_reaches(double other_order, std::size_t n, double T,
                    const std::function<double()>& ordered);

// Index of the last singular value to keep, -1 for none.
int32_t choose_rank(int32_t n, const double* w, double T);

// ---------------------------------------------------------------- with a worker's scratch
// The same arithmetic, bit for bit, with the members of all clusters found in one pass and
// every array taken from scratch that a worker keeps from cluster to cluster and tile to tile.

// The arrays of one cluster on its way through the decomposition.
struct ClusterSlot {
  ScratchArea mean;             // cols
  ScratchArea centred;          // c x cols, or cols x c transposed: the decomposed matrix
  ScratchArea singular_values;  // w, the decomposition's work array and V
  ScratchArea decomposition;    // the decomposition's own scratch (svd_workspace_size)
};

struct ClusterScratch {
  ScratchArea first_member;  // clusters + 1 ints: cluster i's members start at first_member[i]
  ScratchArea members;       // N row numbers (as doubles), cluster by cluster, increasing
  ScratchArea order;         // the clusters of two or more members, in the order they run
  ScratchArea group_starts;  // where each group of them starts (group_clusters)
  ClusterSlot slots[svd_batch_limit];  // one per cluster of a group
  ScratchArea sums;          // the reconstruction of one member and its factors
};

// Lists the members of every cluster 0 .. clusters - 1 (labels: N x 1 CV_32S, each label
// in that range) by a counting sort, which keeps each cluster's rows in increasing order.
void gather_cluster_members(const cv::Mat& labels, int clusters, ClusterScratch& scratch);

// The c members of cluster i from the latest gather_cluster_members.
const double* cluster_members(const ClusterScratch& scratch, int i, int& count);

// denoise_cluster for the c members listed in `members` (increasing row numbers).
void denoise_cluster(const double* members, int c, cv::Mat& P, const cv::Mat& noise,
                     ClusterScratch& scratch);

// Clusters whose decomposed matrix has at most this many columns go through the
// decomposition in batches: their matrices, 300 x 2-64, are most of a tile's. Larger ones go
// alone, so that they spread over the threads that share a tile's clusters (grouped, they
// lengthen the tail of a small photograph: 512 x 512 with -s, 8 cores, 5 % slower) and only
// one slot's scratch grows to their size.
constexpr int batched_columns = 64;

// Splits `count` clusters of two or more members, listed in `order`, into the groups that
// denoise_cluster_group takes: up to svd_batch_limit consecutive ones that go in batches, or
// one that goes alone. Group g is order[starts[g] .. starts[g + 1] - 1]; `starts` has room
// for count + 1 entries. Returns the number of groups.
int group_clusters(const int* order, int count, const int* first_member, int cols, int* starts);

// Lists the clusters of two or more members of the latest gather_cluster_members in
// scratch.order, by index or largest first, and splits them with group_clusters into
// scratch.group_starts. Returns the number of groups.
int list_cluster_groups(ClusterScratch& scratch, int clusters, int cols, bool largest_first);

// The member lists and member counts (room for svd_batch_limit each) of group g of the latest
// list_cluster_groups. Returns the group's size.
int cluster_group(const ClusterScratch& scratch, int g, const double** members, int* counts);

// denoise_cluster for each of `count` clusters (their member lists and member counts), at
// most svd_batch_limit, with their decompositions run side by side: the same result as one
// cluster after the other.
void denoise_cluster_group(const double* const* members, const int* counts, int count,
                           cv::Mat& P, const cv::Mat& noise, ClusterScratch& scratch);

// denoise_cluster for every cluster 0 .. clusters - 1 in increasing order. Throws Cancelled,
// between two groups, once `cancel` (null: never) is set.
void denoise_clusters(cv::Mat& P, const cv::Mat& labels, int clusters, const cv::Mat& noise,
                      ClusterScratch& scratch, const std::atomic<bool>* cancel = nullptr);

}  // namespace plumo
