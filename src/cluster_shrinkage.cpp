/*
 * Denoises the rows of P labelled i by giving each the cluster mean and then adding back a
 * low-rank part of its deviation from that mean. denoise_cluster finds the members and their mean,
 * derives a noise-energy threshold from the noise table, and writes the mean into every member
 * row. Only when the deviation energy reaches the threshold does low_rank_add decompose the
 * centred matrix and add back the components that choose_rank keeps.
 */
#include "cluster_shrinkage.hpp"

#include <algorithm>
#include <vector>

#include "svd.hpp"

namespace plumo {

namespace {

// Half of one 8-bit level on the [0, 1] scale: no cluster is assumed cleaner than that.
constexpr double sigma_floor = 0.00196078431372549;

}  // namespace

int32_t choose_rank(int32_t n, const double* w, double T) {
  // The search starts at n for small matrices and at n/2 otherwise; at i = n the tail is empty, so
  // a positive T never returns there.
  int32_t i = n <= 8 ? n : n / 2;
  while (i >= 0) {
    double tail = 0.0;
    for (int32_t b = n - 1; b >= i; --b) tail += w[b] * w[b];
    // Example: with w = {3, 2, 1, 0.5} and T = 1.5, the tails are 0, 0.25 and 1.25, then 5.25 at i
    // = 1, so components 0 and 1 are kept.
    if (tail > T) return i;
    --i;
  }
  return -1;
}

void low_rank_add(const double* members, cv::Mat& centred, cv::Mat& P, double T) {
  const int c = centred.rows;
  const int cols = centred.cols;
  // The decomposition needs at least as many rows as columns.
  const bool transposed = c < cols;
  // Without the transpose, X shares centred's data, so svd overwrites centred.
  cv::Mat X = transposed ? cv::Mat(centred.t()) : centred;
  const int32_t m = X.rows;
  const int32_t n = X.cols;

  std::vector<double> w(n);
  std::vector<double> V(static_cast<size_t>(n) * n);
  std::vector<double> work(n);
  svd(X.ptr<double>(), m, n, w.data(), V.data(), work.data());
  // After svd, X's storage is read as the m x n left factor, row by row.
  const double* U = X.ptr<double>();

  // A negative threshold would ask for component n, which does not exist.
  const int32_t r = std::min(choose_rank(n, w.data(), T), n - 1);
  cv::Mat reconstruction = cv::Mat::zeros(m, n, CV_64F);
  for (int32_t a = 0; a < m; ++a) {
    double* row = reconstruction.ptr<double>(a);
    for (int32_t b = 0; b < n; ++b) {
      double sum = 0.0;
      for (int32_t k = 0; k <= r; ++k) sum += (U[a * n + k] * w[k]) * V[b * n + k];
      row[b] = sum;
    }
  }
  // Transposing back puts member a in row a again, matching members[a].
  if (transposed) reconstruction = reconstruction.t();

  for (int a = 0; a < c; ++a) {
    double* target = P.ptr<double>(static_cast<int>(members[a]));
    const double* correction = reconstruction.ptr<double>(a);
    for (int d = 0; d < cols; ++d) target[d] = target[d] + correction[d];
  }
}

void denoise_cluster(int32_t i, cv::Mat& P, const cv::Mat& labels, const cv::Mat& noise) {
  const int rows = P.rows;
  const int cols = P.cols;
  const int32_t* label = labels.ptr<int32_t>();
  int c = 0;
  for (int j = 0; j < rows; ++j) c += label[j] == i;
  // A single member equals its own mean.
  if (c < 2) return;

  // Member list (row numbers in increasing order) and the mean, in one sweep.
  cv::Mat members(c, 1, CV_64F);
  cv::Mat mean = cv::Mat::zeros(cols, 1, CV_64F);
  double* member = members.ptr<double>();
  double* mu = mean.ptr<double>();
  for (int j = 0, a = 0; j < rows; ++j) {
    if (label[j] != i) continue;
    member[a++] = j;
    const double* row = P.ptr<double>(j);
    for (int d = 0; d < cols; ++d) mu[d] += row[d];
  }
  for (int d = 0; d < cols; ++d) mu[d] /= c;

  const double brightness = cv::sum(mean)[0] / cols;
  const int bins = noise.rows;
  // Rounds the brightness to the nearest bin and clamps it only at the top.
  int32_t q = static_cast<int32_t>(brightness * bins + 0.5);
  if (q > bins - 1) q = bins - 1;
  double sigma = noise.at<double>(q);
  if (sigma < sigma_floor) sigma = sigma_floor;
  // Expected noise energy over all c*cols samples; for example, sigma 0.01, cols 64 and c 10 give
  // 0.064.
  const double T = ((sigma * sigma) * cols) * c;

  cv::Mat centred(c, cols, CV_64F);
  double E = 0.0;
  for (int a = 0; a < c; ++a) {
    const double* row = P.ptr<double>(static_cast<int>(member[a]));
    double* centred_row = centred.ptr<double>(a);
    for (int d = 0; d < cols; ++d) {
      centred_row[d] = row[d] - mu[d];
      E += centred_row[d] * centred_row[d];
    }
  }
  // Member rows must hold the mean before low_rank_add adds its corrections to them.
  for (int a = 0; a < c; ++a) {
    double* row = P.ptr<double>(static_cast<int>(member[a]));
    for (int d = 0; d < cols; ++d) row[d] = mu[d];
  }
  if (E >= T) low_rank_add(member, centred, P, T);
}

}  // namespace plumo
