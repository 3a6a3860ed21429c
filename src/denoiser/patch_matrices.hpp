// SPDX-License-Identifier: Apache-2.0
// Patch matrices: one row per square window of an image, and the image rebuilt from them.
#pragma once

#include <opencv2/core.hpp>

namespace plumo {

// Patch positions along an axis of `length` samples; an axis shorter than the patch has none.
int patch_positions(int length, int patch_size, int step);

// One row per patch_size x patch_size window at every step-th position (row-major),
// one column per sample: window rows top first, pixels left to right, channels in order.
void extract_patches(const cv::Mat& im, cv::Mat& patches, int patch_size, int step);

// Rebuilds `image` (allocated with the wanted size and type) as the weighted average of the
// overlapping patches; samples that no patch covers become 0.
void aggregate_patches(const cv::Mat& patches, const cv::Mat& weights, cv::Mat& image,
                       int patch_size, int step);

}  // namespace plumo
