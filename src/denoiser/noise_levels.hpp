// SPDX-License-Identifier: Apache-2.0
// The noise level table: noise standard deviation per brightness bin of a grey tile.
#pragma once

#include <opencv2/core.hpp>

#include "numerics/scratch_area.hpp"

namespace plumo {

// Scratch of the noise level table that one worker reuses from tile to tile.
struct NoiseLevelScratch {
  cv::Mat blurred;
  ScratchArea column_sums;  // of the 16 image rows under one row of patch positions
  ScratchArea patch_sums;   // one patch laid out as a row, then the sums of a row of patches
  ScratchArea means, stddevs;          // one value per patch
  cv::Mat flat, scaled_means, bins, selected, selected_unit, product;
};

// 32 x 1 table of noise standard deviations per brightness bin of a grey tile in [0, 1].
// Measures the patches one row of positions at a time, never holding all of them, and
// gives the same bits as the reference below.
void estimate_noise_levels(const cv::Mat& grey, cv::Mat& noise, NoiseLevelScratch& scratch);
void estimate_noise_levels(const cv::Mat& grey, cv::Mat& noise);

// The same table from the whole patch matrices of the blurred and the unblurred tile, built
// afresh on every call: the straightforward form that the banded one must equal.
void estimate_noise_levels_reference(const cv::Mat& grey, cv::Mat& noise);

// Mean and population standard deviation of every patch-matrix row, as cv::meanStdDev gives them.
void patch_mean_std(const cv::Mat& patches, cv::Mat& means, cv::Mat& stddevs);

// Copies `measured` with every entry <= 0 replaced by its nearest measured neighbour
// (the higher bin at equal distance); all zero when nothing was measured.
void fill_missing_levels(const cv::Mat& measured, cv::Mat& noise);

}  // namespace plumo
