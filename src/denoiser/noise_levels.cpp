// SPDX-License-Identifier: Apache-2.0
#include "denoiser/noise_levels.hpp"

#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "numerics/check.hpp"
#include "denoiser/patch_matrices.hpp"
#include "numerics/scratch_area.hpp"

namespace plumo {

namespace {

// Makes `column` an n x 1 CV_64F matrix, keeping its storage when it already is one.
void make_column(cv::Mat& column, int n) { column.create(n, 1, CV_64F); }

const int kNoisePatchSize = 16;
const int kNoiseBins = 32;
const double kFlatStddev = 0.015;
const double kBrightnessScale = 32.0;
const double kLeastFlatPatches = 50.0;

}  // namespace

void patch_mean_std(const cv::Mat& patches, cv::Mat& means, cv::Mat& stddevs) {
  const int n = patches.rows;
  make_column(means, n);
  make_column(stddevs, n);
  cv::Scalar mean;
  cv::Scalar stddev;
  for (int k = 0; k < n; ++k) {
    cv::meanStdDev(patches.row(k), mean, stddev);
    means.at<double>(k, 0) = mean[0];
    stddevs.at<double>(k, 0) = stddev[0];
  }
}

namespace {

// The table from the per-patch columns: mean unblurred deviation of the flat patches of each
// bin that gathers enough of them. Only flat patches reach a sum, through a 0/1 mask.
void measure_bins(const cv::Mat& means, const cv::Mat& stddevs, const cv::Mat& flat,
                  cv::Mat& measured, NoiseLevelScratch& scratch) {
  // The bin is the double product m * 32 rounded to nearest, ties to even. OpenCV 4.6
  // applies a scale on the way to 8 bits in single precision for long arrays (2.5 + 2^-35
  // becomes 2), so scale in double first and convert without a scale.
  means.convertTo(scratch.scaled_means, CV_64F, kBrightnessScale);
  scratch.scaled_means.convertTo(scratch.bins, CV_8U);
  for (int i = 0; i < kNoiseBins; ++i) {
    cv::compare(scratch.bins, i, scratch.selected, cv::CMP_EQ);
    cv::bitwise_and(scratch.selected, flat, scratch.selected);
    const double count = cv::sum(scratch.selected)[0] / 255;
    if (!(count < kLeastFlatPatches)) {
      scratch.selected.convertTo(scratch.selected_unit, CV_64F, 1.0 / 255);
      cv::multiply(stddevs, scratch.selected_unit, scratch.product);
      measured.at<double>(i, 0) = cv::sum(scratch.product)[0] / count;
    }
  }
}

constexpr int kPatchValues = kNoisePatchSize * kNoisePatchSize;

// Sums of the values and of the squares of every 16 x 16 patch whose top row is `row`, added
// in an order of their own (column sums, then 16 of those): only for the bounds below.
void band_sums(const cv::Mat& image, int row, NoiseLevelScratch& scratch, double* sums,
               double* square_sums) {
  const int cols = image.cols;
  double* column_sums = scratch.column_sums.elements<double>(2 * static_cast<size_t>(cols));
  double* column_square_sums = column_sums + cols;
  for (int x = 0; x < cols; ++x) column_sums[x] = column_square_sums[x] = 0;
  for (int dy = 0; dy < kNoisePatchSize; ++dy) {
    const double* v = image.ptr<double>(row + dy);
    for (int x = 0; x < cols; ++x) {
      column_sums[x] += v[x];
      column_square_sums[x] += v[x] * v[x];
    }
  }
  const int positions = cols - kNoisePatchSize + 1;
  for (int x = 0; x < positions; ++x) sums[x] = square_sums[x] = 0;
  for (int dx = 0; dx < kNoisePatchSize; ++dx) {
    for (int x = 0; x < positions; ++x) {
      sums[x] += column_sums[x + dx];
      square_sums[x] += column_square_sums[x + dx];
    }
  }
}

enum class Flatness { flat, not_flat, undecided };

// Whether cv::meanStdDev would call the patch with these sums flat, where the answer cannot
// depend on the order of its additions. Both its variance and ours lie within about
// 1e-13 * (mean square) of the exact one (256 terms, relative rounding 2^-53 each, and
// |mean|^2 <= mean square); the margin is thousands of times that, and still so thin that
// almost no patch needs the exact measurement.
Flatness bounded_flatness(double sum, double square_sum) {
  const double mean = sum * (1.0 / kPatchValues);
  const double mean_square = square_sum * (1.0 / kPatchValues);
  const double variance = mean_square - mean * mean;
  const double threshold = kFlatStddev * kFlatStddev;
  const double margin = std::ldexp(mean_square, -30) + std::ldexp(threshold, -40);
  if (variance < threshold - margin) return Flatness::flat;
  if (variance > threshold + margin) return Flatness::not_flat;
  return Flatness::undecided;  // also for values that are not finite
}

// cv::meanStdDev of the patch at (y, x) laid out as one continuous row, as in the patch matrix.
void measure_patch(const cv::Mat& image, int y, int x, double* row, double& mean, double& stddev) {
  const size_t run_bytes = kNoisePatchSize * sizeof(double);
  for (int dy = 0; dy < kNoisePatchSize; ++dy) {
    std::memcpy(row + dy * kNoisePatchSize, image.ptr<double>(y + dy) + x, run_bytes);
  }
  cv::Scalar m, s;
  cv::meanStdDev(cv::Mat(1, kPatchValues, CV_64F, row), m, s);
  mean = m[0];
  stddev = s[0];
}

}  // namespace

void estimate_noise_levels(const cv::Mat& grey, cv::Mat& noise, NoiseLevelScratch& scratch) {
  cv::Mat measured = cv::Mat::zeros(kNoiseBins, 1, CV_64F);
  // A tile without a single patch measures nothing (and OpenCV rejects empty operands).
  if (grey.rows < kNoisePatchSize || grey.cols < kNoisePatchSize) {
    fill_missing_levels(measured, noise);
    return;
  }
  PLUMO_ASSERT(grey.type() == CV_64FC1);
  cv::blur(grey, scratch.blurred, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REPLICATE);

  // One row of patch positions at a time. Only two facts about a blurred patch matter, flat
  // or not, which bounds settle for nearly all; only flat patches of the unblurred tile can
  // reach the table, and those are measured by cv::meanStdDev exactly as in the whole patch
  // matrix. The others get mean and deviation 0, which the flat mask keeps out of every sum.
  const int position_rows = grey.rows - kNoisePatchSize + 1;
  const int position_cols = grey.cols - kNoisePatchSize + 1;
  const int n = position_rows * position_cols;
  cv::Mat means = scratch.means.matrix(n, 1, CV_64F);
  cv::Mat stddevs = scratch.stddevs.matrix(n, 1, CV_64F);
  scratch.flat.create(n, 1, CV_8U);
  // The patch row first, 64-byte aligned like the rows of a patch matrix.
  double* patch = scratch.patch_sums.elements<double>(kPatchValues +
                                                     2 * static_cast<size_t>(position_cols));
  double* sums = patch + kPatchValues;
  double* square_sums = sums + position_cols;
  double* mean = means.ptr<double>();
  double* stddev = stddevs.ptr<double>();
  uchar* flat = scratch.flat.ptr<uchar>();
  for (int y = 0; y < position_rows; ++y) {
    band_sums(scratch.blurred, y, scratch, sums, square_sums);
    for (int x = 0; x < position_cols; ++x) {
      const int k = y * position_cols + x;
      Flatness flatness = bounded_flatness(sums[x], square_sums[x]);
      if (flatness == Flatness::undecided) {
        double blurred_mean, blurred_stddev;
        measure_patch(scratch.blurred, y, x, patch, blurred_mean, blurred_stddev);
        flatness = blurred_stddev < kFlatStddev ? Flatness::flat : Flatness::not_flat;
      }
      flat[k] = flatness == Flatness::flat ? 255 : 0;
      mean[k] = stddev[k] = 0;
      if (flat[k]) measure_patch(grey, y, x, patch, mean[k], stddev[k]);
    }
  }
  measure_bins(means, stddevs, scratch.flat, measured, scratch);
  fill_missing_levels(measured, noise);
}

void estimate_noise_levels(const cv::Mat& grey, cv::Mat& noise) {
  NoiseLevelScratch scratch;
  estimate_noise_levels(grey, noise, scratch);
}

void estimate_noise_levels_reference(const cv::Mat& grey, cv::Mat& noise) {
  cv::Mat measured = cv::Mat::zeros(kNoiseBins, 1, CV_64F);
  // A tile without a single patch measures nothing (and OpenCV rejects empty operands).
  if (grey.rows < kNoisePatchSize || grey.cols < kNoisePatchSize) {
    fill_missing_levels(measured, noise);
    return;
  }

  cv::Mat blurred;
  cv::blur(grey, blurred, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  cv::Mat patches;
  cv::Mat means;
  cv::Mat blurred_stddevs;
  extract_patches(blurred, patches, kNoisePatchSize, 1);
  patch_mean_std(patches, means, blurred_stddevs);
  cv::Mat flat;
  cv::compare(blurred_stddevs, kFlatStddev, flat, cv::CMP_LT);

  cv::Mat stddevs;
  extract_patches(grey, patches, kNoisePatchSize, 1);
  patch_mean_std(patches, means, stddevs);
  // The bin is the double product m * 32 rounded to nearest, ties to even. OpenCV 4.6
  // applies a scale on the way to 8 bits in single precision for long arrays (2.5 + 2^-35
  // becomes 2), so scale in double first and convert without a scale.
  cv::Mat scaled_means;
  means.convertTo(scaled_means, CV_64F, kBrightnessScale);
  cv::Mat bins;
  scaled_means.convertTo(bins, CV_8U);

  cv::Mat selected;
  cv::Mat selected_unit;
  for (int i = 0; i < kNoiseBins; ++i) {
    cv::compare(bins, i, selected, cv::CMP_EQ);
    cv::bitwise_and(selected, flat, selected);
    const double count = cv::sum(selected)[0] / 255;
    if (!(count < kLeastFlatPatches)) {
      selected.convertTo(selected_unit, CV_64F, 1.0 / 255);
      measured.at<double>(i, 0) = cv::sum(stddevs.mul(selected_unit))[0] / count;
    }
  }
  fill_missing_levels(measured, noise);
}

void fill_missing_levels(const cv::Mat& measured, cv::Mat& noise) {
  PLUMO_ASSERT(measured.depth() == CV_64F);
  cv::Mat filled = measured.clone();
  double* t = filled.ptr<double>();
  const int n = static_cast<int>(filled.total());
  int last = -1;  // index of the last measured entry seen
  double last_value = 0;
  for (int i = 0; i < n; ++i) {
    if (!(t[i] > 0)) continue;
    // Entries last + 1 ... i - 1 are missing; the nearer side wins, the higher one on a tie.
    for (int j = last + 1; j < i; ++j) {
      t[j] = (last < 0 || i - j <= j - last) ? t[i] : last_value;
    }
    last = i;
    last_value = t[i];
  }
  for (int j = last + 1; j < n; ++j) t[j] = last_value;
  noise = filled;
}

}  // namespace plumo
