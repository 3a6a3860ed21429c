// SPDX-License-Identifier: Apache-2.0
// K-means with its assignment cut into ranges of rows searched side by side: the record ends
// as the whole search leaves it, bit for bit, on every vector path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <tbb/parallel_for.h>

#include "denoiser/patch_matrices.hpp"
#include "numerics/kmeans.hpp"
#include "numerics/simd_path.hpp"

namespace {

struct Record {
  std::vector<int32_t> labels, counts;
  std::vector<double> centroids, dists;
  int32_t iter = 0;
  bool operator==(const Record& o) const {
    auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    return labels == o.labels && counts == o.counts && iter == o.iter &&
           same_bits(centroids, o.centroids) && same_bits(dists, o.dists);
  }
};

// ranges 0: kmeans_run; else kmeans_run_in_ranges with a oneTBB loop, or one call after
// another when `sequential_loop`.
Record run(const std::vector<double>& data, int32_t M, int32_t k, int32_t ranges,
           bool sequential_loop = false) {
  const int32_t N = static_cast<int32_t>(data.size() / M);
  plumo::KMeans* km = plumo::kmeans_create(data.data(), N, M, k);
  if (ranges == 0) {
    plumo::kmeans_run(km);
  } else if (sequential_loop) {
    plumo::kmeans_run_in_ranges(km, ranges,
                                [](int32_t count, const std::function<void(int32_t)>& body) {
                                  for (int32_t i = count - 1; i >= 0; --i) body(i);
                                });
  } else {
    plumo::kmeans_run_in_ranges(km, ranges,
                                [](int32_t count, const std::function<void(int32_t)>& body) {
                                  tbb::parallel_for(0, count, [&](int32_t i) { body(i); });
                                });
  }
  Record record;
  record.labels.assign(km->labels, km->labels + N);
  record.counts.assign(km->counts, km->counts + k);
  record.centroids.assign(km->centroids, km->centroids + static_cast<size_t>(k) * M);
  record.dists.assign(km->dists, km->dists + k);
  record.iter = km->iter;
  plumo::kmeans_release(km);
  return record;
}

std::vector<double> tile_patches() {
  const cv::Mat photo = cv::imread(
      std::string(PLUMO_SOURCE_DIR) + "/samples/astronaut_noisy_sigma15_seed7.png", cv::IMREAD_COLOR);
  EXPECT_FALSE(photo.empty());
  cv::Mat colour;
  photo(cv::Rect(112, 240, 160, 160)).convertTo(colour, CV_64F, 1.0 / 255);
  cv::Mat P;
  plumo::extract_patches(colour, P, 10, 2);
  return std::vector<double>(P.ptr<double>(), P.ptr<double>() + P.total());
}

// Rows in groups of equal rows (ties between clusters seeded from equal rows), with a few
// rows the bounds cannot cover: NaN, infinite and huge values.
std::vector<double> awkward_rows(int32_t N, int32_t M) {
  std::vector<double> data(static_cast<size_t>(N) * M);
  cv::RNG rng(31);
  for (int32_t r = 0; r < N; ++r) {
    const int32_t group = r % 37;
    for (int32_t d = 0; d < M; ++d) data[static_cast<size_t>(r) * M + d] = std::sin(group * 1.7 + d);
  }
  for (int32_t r = 0; r < N; r += 97) data[static_cast<size_t>(r) * M + rng.uniform(0, M)] = rng.uniform(0.0, 1.0);
  data[static_cast<size_t>(N / 3) * M] = std::numeric_limits<double>::quiet_NaN();
  data[static_cast<size_t>(N / 2) * M + 1] = std::numeric_limits<double>::infinity();
  data[static_cast<size_t>(N - 5) * M + 2] = 0x1p60;
  return data;
}

TEST(KMeansRowRanges, RecordEqualsTheWholeSearchOnEveryPath) {
  struct Case {
    const char* name;
    std::vector<double> data;
    int32_t M, k;
  };
  const Case cases[] = {{"interior tile", tile_patches(), 300, 256},
                        {"ties and values outside the bounds", awkward_rows(1500, 12), 12, 40},
                        {"fewer rows than ranges", awkward_rows(5, 12), 12, 3}};
  for (plumo::SimdPath path : plumo::available_simd_paths()) {
    plumo::force_simd_path(path);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(plumo::simd_path_name(path)) + ", " + c.name);
      const Record whole = run(c.data, c.M, c.k, 0);
      for (int32_t ranges : {1, 2, 7, 8}) {
        EXPECT_TRUE(run(c.data, c.M, c.k, ranges) == whole) << ranges << " ranges";
      }
      // Ranges taken last first, and storage kept from the run before, change nothing.
      EXPECT_TRUE(run(c.data, c.M, c.k, 8, true) == whole);
    }
  }
  plumo::force_simd_path(plumo::available_simd_paths().back());
}

}  // namespace
