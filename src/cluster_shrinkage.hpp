// Cluster PCA shrinkage: each cluster of patches becomes its mean plus the components of its
// deviation that rise above the expected noise.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace plumo {

// Replaces every member of cluster i by the cluster mean plus the components of its
// deviation that rise above the noise expected at the cluster's brightness.
void denoise_cluster(int32_t i, cv::Mat& P, const cv::Mat& labels, const cv::Mat& noise);

// Adds to every member row of P the rank-limited reconstruction of `centred` (c x cols).
// `members` holds the c member row numbers as doubles; `centred` may be overwritten.
void low_rank_add(const double* members, cv::Mat& centred, cv::Mat& P, double T);

// Index of the last singular value to keep, -1 for none.
int32_t choose_rank(int32_t n, const double* w, double T);

}  // namespace plumo
