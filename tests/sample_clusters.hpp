// SPDX-License-Identifier: Apache-2.0
// Real decomposition inputs: the centred patch clusters of one tile of the bundled sample
// photograph, made as the denoiser makes them (10 x 10 BGR patches at step 2 of a 160 x 160
// tile scaled to [0, 1], 256 k-means clusters). Shared by the decomposition's tests and
// benchmark.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "numerics/kmeans.hpp"
#include "denoiser/patch_matrices.hpp"

namespace plumo_test {

struct ClusterMatrix {
  int32_t m = 0;  // rows, m >= n
  int32_t n = 0;
  std::vector<double> a;  // m x n, row-major
};

class SampleClusters {
 public:
  // The 160 x 160 tile at (`x`, `y`) of the photograph at `path`.
  SampleClusters(const std::string& path, int x, int y) {
    const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
    if (photo.empty()) std::abort();
    cv::Mat colour;
    photo(cv::Rect(x, y, tile_side, tile_side)).convertTo(colour, CV_64F, 1.0, 0.0);
    colour.convertTo(colour, -1, 1.0 / 255.0, 0.0);
    plumo::extract_patches(colour, patches_, patch_size, step);
    plumo::KMeans* km =
        plumo::kmeans_create(patches_.ptr<double>(), patches_.rows, patches_.cols, clusters);
    plumo::kmeans_run(km);
    members_.resize(clusters);
    for (int32_t r = 0; r < patches_.rows; ++r) members_[km->labels[r]].push_back(r);
    plumo::kmeans_release(km);
  }

  int32_t dimensions() const { return patches_.cols; }
  const std::vector<std::vector<int32_t>>& members() const { return members_; }

  // The first `count` members (count >= 2) of the smallest cluster that has that many,
  // centred on their own mean, restricted to the first `dims` samples, and transposed when
  // there are fewer members than samples, as the denoiser hands them to the decomposition.
  // An empty matrix when no cluster is that large.
  ClusterMatrix centred(int32_t count, int32_t dims) const {
    const std::vector<int32_t>* chosen = nullptr;
    for (const std::vector<int32_t>& cluster : members_) {
      if (static_cast<int32_t>(cluster.size()) < count) continue;
      if (chosen == nullptr || cluster.size() < chosen->size()) chosen = &cluster;
    }
    if (chosen == nullptr) return {};
    return centred_rows(std::vector<int32_t>(chosen->begin(), chosen->begin() + count), dims);
  }

  // Every cluster of two or more members, as the denoiser decomposes them.
  std::vector<ClusterMatrix> all_clusters() const {
    std::vector<ClusterMatrix> result;
    for (const std::vector<int32_t>& cluster : members_) {
      if (cluster.size() >= 2) result.push_back(centred_rows(cluster, dimensions()));
    }
    return result;
  }

 private:
  static constexpr int tile_side = 160;
  static constexpr int patch_size = 10;
  static constexpr int step = 2;
  static constexpr int32_t clusters = 256;

  ClusterMatrix centred_rows(const std::vector<int32_t>& rows, int32_t dims) const {
    const int32_t c = static_cast<int32_t>(rows.size());
    std::vector<double> mean(dims, 0.0);
    for (int32_t row : rows)
      for (int32_t d = 0; d < dims; ++d) mean[d] += patches_.at<double>(row, d);
    for (double& value : mean) value /= c;
    ClusterMatrix matrix;
    const bool transposed = c < dims;
    matrix.m = transposed ? dims : c;
    matrix.n = transposed ? c : dims;
    matrix.a.resize(static_cast<size_t>(c) * dims);
    for (int32_t r = 0; r < c; ++r) {
      for (int32_t d = 0; d < dims; ++d) {
        const double value = patches_.at<double>(rows[r], d) - mean[d];
        matrix.a[transposed ? static_cast<size_t>(d) * c + r : static_cast<size_t>(r) * dims + d] =
            value;
      }
    }
    return matrix;
  }

  cv::Mat patches_;
  std::vector<std::vector<int32_t>> members_;
};

}  // namespace plumo_test
