// The denoiser of one tile: noise table, patch matrix, clustering, per-cluster shrinkage and
// reassembly, strung together.
#pragma once

#include <opencv2/core.hpp>

namespace plumo {

// Denoises the CV_64FC3 image `colour` (values in [0, 1]) into `out`.
void denoise_patches(const cv::Mat& noise, int clusters, cv::Mat& out, const cv::Mat& colour,
                     int patch_size, int step);

// Denoises one 8-bit BGR tile into `out`, of the same size and type.
void denoise_tile(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters, int step);

}  // namespace plumo
