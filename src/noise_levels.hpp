// The noise level table: noise standard deviation per brightness bin of a grey tile.
#pragma once

#include <opencv2/core.hpp>

namespace plumo {

// 32 x 1 table of noise standard deviations per brightness bin of a grey tile in [0, 1].
void estimate_noise_levels(const cv::Mat& grey, cv::Mat& noise);

// Mean and population standard deviation of every patch-matrix row, as cv::meanStdDev gives them.
void patch_mean_std(const cv::Mat& patches, cv::Mat& means, cv::Mat& stddevs);

// Copies `measured` with every entry <= 0 replaced by its nearest measured neighbour
// (the higher bin at equal distance); all zero when nothing was measured.
void fill_missing_levels(const cv::Mat& measured, cv::Mat& noise);

}  // namespace plumo
