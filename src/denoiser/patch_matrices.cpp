// SPDX-License-Identifier: Apache-2.0
#include "denoiser/patch_matrices.hpp"

#include <cstring>

#include "numerics/check.hpp"

namespace plumo {

namespace {

// Whether `patches` can be overwritten in place as a rows x cols patch matrix.
bool is_reusable_patch_matrix(const cv::Mat& patches, int rows, int cols) {
  return patches.dims == 2 && patches.rows == rows && patches.cols == cols &&
         patches.type() == CV_64FC1 && patches.isContinuous() && patches.data != nullptr;
}

}  // namespace

int patch_positions(int length, int patch_size, int step) {
  return length >= patch_size ? (length - patch_size) / step + 1 : 0;
}

void extract_patches(const cv::Mat& im, cv::Mat& patches, int patch_size, int step) {
  PLUMO_ASSERT(im.depth() == CV_64F);
  PLUMO_ASSERT(step >= 1);
  const int p = patch_size;
  const int cn = im.channels();
  const int nr = patch_positions(im.rows, p, step);
  const int nc = patch_positions(im.cols, p, step);
  const int n = nr * nc;
  const int d = p * p * cn;
  if (!is_reusable_patch_matrix(patches, n, d)) {
    patches = cv::Mat(n, d, CV_64FC1);
  }
  const int run = p * cn;  // samples of one patch row, contiguous in image and patch
  const size_t run_bytes = static_cast<size_t>(run) * sizeof(double);
  for (int k = 0; k < n; ++k) {
    const int y = (k / nc) * step;
    const int x = (k % nc) * step;
    double* row = patches.ptr<double>(k);
    for (int dy = 0; dy < p; ++dy) {
      const double* source = im.ptr<double>(y + dy) + static_cast<size_t>(x) * cn;
      std::memcpy(row + static_cast<size_t>(dy) * run, source, run_bytes);
    }
  }
}

void aggregate_patches(const cv::Mat& patches, const cv::Mat& weights, cv::Mat& image,
                       int patch_size, int step) {
  PLUMO_ASSERT(image.depth() == CV_64F);
  PLUMO_ASSERT(step >= 1);
  const int p = patch_size;
  const int cn = image.channels();
  const int nr = patch_positions(image.rows, p, step);
  const int nc = patch_positions(image.cols, p, step);
  const int n = nr * nc;
  const int run = p * cn;

  if (image.empty()) return;  // nothing to cover, and OpenCV rejects empty operands below
  // A single-channel view of the same storage: OpenCV's scalar fills stop at 4 channels.
  cv::Mat samples = image.reshape(1);
  samples.setTo(0);
  cv::Mat weight = samples.clone();
  const double* w = weights.ptr<double>();
  // For every sample the contributions arrive in increasing k, which fixes the rounding.
  for (int k = 0; k < n; ++k) {
    const int y = (k / nc) * step;
    const int x = (k % nc) * step;
    const double* row = patches.ptr<double>(k);
    const double wk = w[k];
    for (int dy = 0; dy < p; ++dy) {
      double* target = samples.ptr<double>(y + dy) + static_cast<size_t>(x) * cn;
      double* target_weight = weight.ptr<double>(y + dy) + static_cast<size_t>(x) * cn;
      const double* source = row + static_cast<size_t>(dy) * run;
      for (int i = 0; i < run; ++i) {
        target[i] += source[i];
        target_weight[i] += wk;
      }
    }
  }
  // IEEE division turns a zero weight into inf or NaN; such samples are defined as 0.
  const cv::Mat uncovered = weight == 0;
  cv::divide(samples, weight, samples, 1);
  samples.setTo(0, uncovered);
}

}  // namespace plumo
