// SPDX-License-Identifier: Apache-2.0
// K-means with each assignment cut into ranges of rows that a caller's parallel loop searches
// side by side, each range with search storage of its own.
#include <cstddef>
#include <utility>
#include <vector>

#include "numerics/kmeans.hpp"
#include "numerics/nearest_centroid.hpp"

namespace plumo {

namespace {

// Search storage of one range of rows; the last range writes the record's own dists and
// fallback scratch.
struct RangeSearch {
  int32_t begin = 0, rows = 0;
  CentroidSearch* search = nullptr;
  std::vector<double> by_dimension, dists;
  RangeSearch() = default;
  RangeSearch(const RangeSearch&) = delete;
  RangeSearch& operator=(const RangeSearch&) = delete;
  RangeSearch(RangeSearch&& other) noexcept
      : begin(other.begin), rows(other.rows), search(std::exchange(other.search, nullptr)),
        by_dimension(std::move(other.by_dimension)), dists(std::move(other.dists)) {}
  ~RangeSearch() { centroid_search_release(search); }
};

// The calling thread's range storage of its latest run in ranges, kept for the next run of
// the same N, M, k and ranges (tile after tile of one size): fresh storage would cost page
// faults for every tile.
struct KeptRanges {
  int32_t N = 0, M = 0, k = 0;
  std::vector<RangeSearch> range;
};
thread_local KeptRanges kept_ranges;

// Storage for `ranges` ranges of km's rows: the kept one when it fits, else made afresh.
std::vector<RangeSearch> take_ranges(const KMeans* km, int32_t ranges) {
  std::vector<RangeSearch> range = std::move(kept_ranges.range);
  kept_ranges.range.clear();
  if (kept_ranges.N == km->N && kept_ranges.M == km->M && kept_ranges.k == km->k &&
      static_cast<int32_t>(range.size()) == ranges) {
    return range;
  }
  range.clear();
  range.resize(static_cast<std::size_t>(ranges));
  const std::size_t clusters = static_cast<std::size_t>(km->k);
  for (int32_t r = 0; r < ranges; ++r) {
    RangeSearch& part = range[r];
    part.begin = static_cast<int32_t>(static_cast<int64_t>(km->N) * r / ranges);
    part.rows = static_cast<int32_t>(static_cast<int64_t>(km->N) * (r + 1) / ranges) - part.begin;
    part.search = centroid_search_create(part.rows, km->M, km->k);
    if (r + 1 < ranges) {
      part.by_dimension.resize(clusters * static_cast<std::size_t>(km->M));
      part.dists.resize(clusters);
    }
  }
  return range;
}

void keep_ranges(const KMeans* km, std::vector<RangeSearch>&& range) {
  kept_ranges.N = km->N;
  kept_ranges.M = km->M;
  kept_ranges.k = km->k;
  kept_ranges.range = std::move(range);
}

}  // namespace

// Every label is the nearest centroid, lowest index on ties, whichever rows are searched
// together; the centroids' fallback decision depends on the centroids alone, so each range
// takes the same path and the last leaves dists as the whole search would.
void kmeans_run_in_ranges(KMeans* km, int32_t ranges, const RangeLoop& loop) {
  if (ranges > km->N) ranges = km->N;
  if (ranges <= 1 || !loop) {
    kmeans_run(km);
    return;
  }
  std::vector<RangeSearch> range = take_ranges(km, ranges);
  const std::function<void(int32_t)> assign_range = [km, &range, ranges](int32_t r) {
    RangeSearch& part = range[r];
    const bool last = r + 1 == ranges;
    assign_nearest_centroids_bounded(
        part.search, km->PP + static_cast<std::size_t>(part.begin) * km->M, part.rows, km->M,
        km->centroids, km->k, last ? km->centroids_by_dimension : part.by_dimension.data(),
        last ? km->dists : part.dists.data(), km->labels + part.begin);
  };
  kmeans_run_with(km, [&] { loop(ranges, assign_range); });
  keep_ranges(km, std::move(range));
}

}  // namespace plumo
