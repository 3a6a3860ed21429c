#include "noise_levels.hpp"

#include <opencv2/imgproc.hpp>

#include "check.hpp"
#include "patch_matrices.hpp"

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

void estimate_noise_levels(const cv::Mat& grey, cv::Mat& noise) {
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
