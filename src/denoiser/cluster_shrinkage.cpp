// SPDX-License-Identifier: Apache-2.0
#include "denoiser/cluster_shrinkage.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "denoiser/cancellation.hpp"
#include "numerics/check.hpp"
#include "numerics/simd_path.hpp"
#include "numerics/svd.hpp"

namespace plumo {

namespace {

// Half of one 8-bit level on the [0, 1] scale: no cluster is assumed cleaner than that.
constexpr double sigma_floor = 0.00196078431372549;

// Expected noise energy of a cluster of c members with this mean column (cols x 1): the
// level of the noise table's bin for the mean's brightness, squared, over all its samples.
double noise_threshold(const cv::Mat& mean, int c, const cv::Mat& noise) {
  const int cols = mean.rows;
  const double brightness = cv::sum(mean)[0] / cols;
  const int bins = noise.rows;
  int32_t q = static_cast<int32_t>(brightness * bins + 0.5);
  if (q > bins - 1) q = bins - 1;
  double sigma = noise.at<double>(q);
  if (sigma < sigma_floor) sigma = sigma_floor;
  return ((sigma * sigma) * cols) * c;
}

typedef double doubles8 __attribute__((vector_size(64)));
typedef double doubles4 __attribute__((vector_size(32)));
typedef double doubles2 __attribute__((vector_size(16)));

// target[d] += the sum over k < kept, from 0 and in order of k, of factors[k][d] times
// coefficients[k] (as f * c when `factor_first`, else c * f), for d < cols: each element its
// own sum, held in registers for four vectors of elements at a time.
template <typename V, bool factor_first>
inline __attribute__((always_inline)) void add_reconstruction(double* target,
                                                              const double* factors,
                                                              const double* coefficients,
                                                              int kept, int cols) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
  constexpr int chunk = 4;
  const std::size_t stride = static_cast<std::size_t>(cols);
  int d = 0;
  for (; d + chunk * L <= cols; d += chunk * L) {
    V sum[chunk] = {};
    for (int k = 0; k < kept; ++k) {
      const double c = coefficients[k];
      const double* f = factors + k * stride + d;
#pragma GCC unroll 4
      for (int q = 0; q < chunk; ++q) {
        V value;
        std::memcpy(&value, f + q * L, sizeof value);
        sum[q] += factor_first ? value * c : c * value;
      }
    }
#pragma GCC unroll 4
    for (int q = 0; q < chunk; ++q) {
      V value;
      std::memcpy(&value, target + d + q * L, sizeof value);
      value = value + sum[q];
      std::memcpy(target + d + q * L, &value, sizeof value);
    }
  }
  for (; d < cols; ++d) {
    double sum = 0.0;
    for (int k = 0; k < kept; ++k) {
      const double f = factors[k * stride + d];
      sum += factor_first ? f * coefficients[k] : coefficients[k] * f;
    }
    target[d] = target[d] + sum;
  }
}

template <bool factor_first>
__attribute__((target("avx512f"))) void add_reconstruction_avx512(double* target,
                                                                  const double* factors,
                                                                  const double* coefficients,
                                                                  int kept, int cols) {
  add_reconstruction<doubles8, factor_first>(target, factors, coefficients, kept, cols);
}
template <bool factor_first>
__attribute__((target("avx2"))) void add_reconstruction_avx2(double* target,
                                                             const double* factors,
                                                             const double* coefficients,
                                                             int kept, int cols) {
  add_reconstruction<doubles4, factor_first>(target, factors, coefficients, kept, cols);
}
template <bool factor_first>
void add_reconstruction_baseline(double* target, const double* factors,
                                 const double* coefficients, int kept, int cols) {
  add_reconstruction<doubles2, factor_first>(target, factors, coefficients, kept, cols);
}

template <bool factor_first>
void add_reconstruction_on_path(SimdPath path, double* target, const double* factors,
                                const double* coefficients, int kept, int cols) {
  switch (path) {
    case SimdPath::avx512vnni:
    case SimdPath::avx512:
      add_reconstruction_avx512<factor_first>(target, factors, coefficients, kept, cols);
      break;
    case SimdPath::avx2:
      add_reconstruction_avx2<factor_first>(target, factors, coefficients, kept, cols);
      break;
    case SimdPath::baseline:
      add_reconstruction_baseline<factor_first>(target, factors, coefficients, kept, cols);
      break;
  }
}

// The mean of the c member rows of P (cols values each), added in member order and divided
// by c, each element on its own, L elements at a time.
template <typename V>
inline __attribute__((always_inline)) void member_mean(const double* members, int c,
                                                       const cv::Mat& P, double* mu) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
  const int cols = P.cols;
  const int full = cols - cols % L;
  std::fill(mu, mu + cols, 0.0);
  for (int a = 0; a < c; ++a) {
    const double* row = P.ptr<double>(static_cast<int>(members[a]));
    for (int d = 0; d < full; d += L) {
      V sum, value;
      std::memcpy(&sum, mu + d, sizeof sum);
      std::memcpy(&value, row + d, sizeof value);
      sum += value;
      std::memcpy(mu + d, &sum, sizeof sum);
    }
    for (int d = full; d < cols; ++d) mu[d] += row[d];
  }
  const double count = static_cast<double>(c);
  for (int d = 0; d < full; d += L) {
    V mean;
    std::memcpy(&mean, mu + d, sizeof mean);
    mean = mean / count;
    std::memcpy(mu + d, &mean, sizeof mean);
  }
  for (int d = full; d < cols; ++d) mu[d] /= c;
}

// The centred members (row - mean, member by member) into `centred`, c x cols or cols x c
// when `transposed`; returns the sum of their squares in some order (L running sums).
template <typename V>
inline __attribute__((always_inline)) double centre_members(const double* members, int c,
                                                            const cv::Mat& P, const double* mu,
                                                            double* centred, bool transposed) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
  const int cols = P.cols;
  const int full = cols - cols % L;
  V lanes = {};
  double rest = 0.0;
  for (int a = 0; a < c; ++a) {
    const double* row = P.ptr<double>(static_cast<int>(members[a]));
    double* out = centred + static_cast<std::size_t>(a) * cols;
    for (int d = 0; d < full; d += L) {
      V value, mean;
      std::memcpy(&value, row + d, sizeof value);
      std::memcpy(&mean, mu + d, sizeof mean);
      const V deviation = value - mean;
      lanes += deviation * deviation;
      if (transposed) {
        for (int l = 0; l < L; ++l) centred[static_cast<std::size_t>(d + l) * c + a] = deviation[l];
      } else {
        std::memcpy(out + d, &deviation, sizeof deviation);
      }
    }
    for (int d = full; d < cols; ++d) {
      const double deviation = row[d] - mu[d];
      rest += deviation * deviation;
      if (transposed) {
        centred[static_cast<std::size_t>(d) * c + a] = deviation;
      } else {
        out[d] = deviation;
      }
    }
  }
  for (int l = 0; l < L; ++l) rest += lanes[l];
  return rest;
}

__attribute__((target("avx512f"))) double centre_avx512(const double* members, int c,
                                                        const cv::Mat& P, double* mu,
                                                        double* centred, bool transposed) {
  member_mean<doubles8>(members, c, P, mu);
  return centre_members<doubles8>(members, c, P, mu, centred, transposed);
}
__attribute__((target("avx2"))) double centre_avx2(const double* members, int c,
                                                   const cv::Mat& P, double* mu, double* centred,
                                                   bool transposed) {
  member_mean<doubles4>(members, c, P, mu);
  return centre_members<doubles4>(members, c, P, mu, centred, transposed);
}
double centre_baseline(const double* members, int c, const cv::Mat& P, double* mu,
                       double* centred, bool transposed) {
  member_mean<doubles2>(members, c, P, mu);
  return centre_members<doubles2>(members, c, P, mu, centred, transposed);
}

// Mean and centred members; returns the energy summed in some order.
double centre_on_path(SimdPath path, const double* members, int c, const cv::Mat& P,
                      double* mu, double* centred, bool transposed) {
  switch (path) {
    case SimdPath::avx512vnni:
    case SimdPath::avx512: return centre_avx512(members, c, P, mu, centred, transposed);
    case SimdPath::avx2: return centre_avx2(members, c, P, mu, centred, transposed);
    case SimdPath::baseline: break;
  }
  return centre_baseline(members, c, P, mu, centred, transposed);
}

}  // namespace

bool energy_reaches(double other_order, std::size_t n, double T,
                    const std::function<double()>& ordered) {
  const double margin = 4.0 * (static_cast<double>(n) + 2.0) * 0x1p-53;
  if (other_order >= 0.0 && other_order <= 0x1p1000) {
    if (other_order * (1.0 - margin) >= T) return true;
    if (other_order * (1.0 + margin) < T) return false;
  }
  return ordered() >= T;
}

int32_t choose_rank(int32_t n, const double* w, double T) {
  int32_t i = n <= 8 ? n : n / 2;
  while (i >= 0) {
    double tail = 0.0;
    for (int32_t b = n - 1; b >= i; --b) tail += w[b] * w[b];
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
  cv::Mat X = transposed ? cv::Mat(centred.t()) : centred;
  const int32_t m = X.rows;
  const int32_t n = X.cols;

  std::vector<double> w(n);
  std::vector<double> V(static_cast<size_t>(n) * n);
  std::vector<double> work(n);
  svd(X.ptr<double>(), m, n, w.data(), V.data(), work.data());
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

  const double T = noise_threshold(mean, c, noise);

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
  for (int a = 0; a < c; ++a) {
    double* row = P.ptr<double>(static_cast<int>(member[a]));
    for (int d = 0; d < cols; ++d) row[d] = mu[d];
  }
  if (E >= T) low_rank_add(member, centred, P, T);
}

// ---------------------------------------------------------------- with a worker's scratch

void gather_cluster_members(const cv::Mat& labels, int clusters, ClusterScratch& scratch) {
  PLUMO_ASSERT(labels.type() == CV_32SC1 && labels.isContinuous());
  PLUMO_ASSERT(clusters >= 0);
  const int n = static_cast<int>(labels.total());
  const int32_t* label = labels.ptr<int32_t>();
  int* first = scratch.first_member.elements<int>(static_cast<size_t>(clusters) + 1);
  double* members = scratch.members.elements<double>(static_cast<size_t>(n));
  std::fill(first, first + clusters + 1, 0);
  for (int j = 0; j < n; ++j) {
    PLUMO_ASSERT(label[j] >= 0 && label[j] < clusters);
    ++first[label[j] + 1];
  }
  for (int i = 0; i < clusters; ++i) first[i + 1] += first[i];
  // Rows in increasing order drop into their cluster's run in increasing order. The run's
  // start moves along as it fills and ends where the next run starts; shift back after.
  for (int j = 0; j < n; ++j) members[first[label[j]]++] = j;
  for (int i = clusters; i > 0; --i) first[i] = first[i - 1];
  first[0] = 0;
}

const double* cluster_members(const ClusterScratch& scratch, int i, int& count) {
  const int* first = scratch.first_member.data<int>();
  count = first[i + 1] - first[i];
  return scratch.members.data<double>() + first[i];
}

namespace {

// A cluster centred and tested, whose decomposition waits in its slot: the matrix (c x cols,
// or cols x c when transposed) in `centred`, m x n as decomposed.
struct PendingCluster {
  const double* members;
  int c;
  bool transposed;
  double T;
  double* centred;
  int32_t m, n;
  double* w;
  double* work;
  double* V;
};

// Centres the c members into the slot and gives their rows of P the mean. True when their
// deviation reaches the noise threshold: then `pending` holds the matrix to decompose and
// the arrays for its decomposition, all in the slot.
bool centre_and_test(const double* members, int c, cv::Mat& P, const cv::Mat& noise,
                     ClusterSlot& slot, PendingCluster& pending) {
  const int cols = P.cols;
  const bool transposed = c < cols;
  double* mu = slot.mean.elements<double>(static_cast<size_t>(cols));
  double* centred = slot.centred.elements<double>(static_cast<size_t>(c) * cols);

  const double other_order = centre_on_path(simd_path(), members, c, P, mu, centred, transposed);
  const double T = noise_threshold(cv::Mat(cols, 1, CV_64F, mu), c, noise);
  // The energy is the centred members' squares summed member by member, sample by sample;
  // summed in another order it settles the comparison with T but for near ties.
  const bool reaches = energy_reaches(other_order, static_cast<std::size_t>(c) * cols, T, [&] {
    double E = 0.0;
    for (int a = 0; a < c; ++a) {
      for (int d = 0; d < cols; ++d) {
        const double deviation =
            transposed ? centred[static_cast<std::size_t>(d) * c + a]
                       : centred[static_cast<std::size_t>(a) * cols + d];
        E += deviation * deviation;
      }
    }
    return E;
  });
  for (int a = 0; a < c; ++a) {
    double* row = P.ptr<double>(static_cast<int>(members[a]));
    std::copy(mu, mu + cols, row);
  }
  if (!reaches) return false;
  // The decomposed matrix has at least as many rows as columns.
  const int32_t m = transposed ? cols : c;
  const int32_t n = transposed ? c : cols;
  double* w = slot.singular_values.elements<double>(2 * static_cast<size_t>(n) +
                                                    static_cast<size_t>(n) * n);
  pending = PendingCluster{members, c, transposed, T, centred, m, n, w, w + n, w + 2 * n};
  return true;
}

// Adds to every member row of P the rank-limited reconstruction of its decomposed matrix.
void add_low_rank_reconstruction(const PendingCluster& p, cv::Mat& P, ScratchArea& sums) {
  const int cols = P.cols;
  const int32_t n = p.n;
  const double* U = p.centred;
  const double* w = p.w;
  const double* V = p.V;
  // A negative threshold would ask for component n, which does not exist.
  const int32_t r = std::min(choose_rank(n, w, p.T), n - 1);
  const int kept = r + 1;
  // Element (a, b) of the reconstruction is the sum over k = 0 .. r of (U[a][k] w[k]) V[b][k]
  // in that order; it is added to member sample (a, b), or (b, a) when transposed. Each sum
  // runs along a row of samples of one member at once, every element in its own order.
  double* coefficients = sums.elements<double>(static_cast<size_t>(cols) * (kept + 1));
  double* factors = coefficients + cols;  // kept x cols: the factor of every sample
  const SimdPath path = simd_path();
  if (p.transposed) {
    for (int k = 0; k < kept; ++k) {
      for (int d = 0; d < cols; ++d) factors[k * cols + d] = U[d * n + k] * w[k];
    }
    for (int a = 0; a < p.c; ++a) {
      for (int k = 0; k < kept; ++k) coefficients[k] = V[a * n + k];
      double* target = P.ptr<double>(static_cast<int>(p.members[a]));
      add_reconstruction_on_path<true>(path, target, factors, coefficients, kept, cols);
    }
  } else {
    for (int k = 0; k < kept; ++k) {
      for (int d = 0; d < cols; ++d) factors[k * cols + d] = V[d * n + k];
    }
    for (int a = 0; a < p.c; ++a) {
      for (int k = 0; k < kept; ++k) coefficients[k] = U[a * n + k] * w[k];
      double* target = P.ptr<double>(static_cast<int>(p.members[a]));
      add_reconstruction_on_path<false>(path, target, factors, coefficients, kept, cols);
    }
  }
}

}  // namespace

void denoise_cluster_group(const double* const* members, const int* counts, int count,
                           cv::Mat& P, const cv::Mat& noise, ClusterScratch& scratch) {
  PLUMO_ASSERT(count >= 0 && count <= svd_batch_limit);
  PendingCluster pending[svd_batch_limit] = {};
  SvdProblem problems[svd_batch_limit] = {};
  int waiting = 0;
  for (int b = 0; b < count; ++b) {
    if (counts[b] < 2) continue;
    ClusterSlot& slot = scratch.slots[waiting];
    PendingCluster& p = pending[waiting];
    if (!centre_and_test(members[b], counts[b], P, noise, slot, p)) continue;
    problems[waiting] = SvdProblem{p.centred, p.m, p.n, p.w, p.V, p.work,
                                   slot.decomposition.elements<double>(svd_workspace_size(p.m, p.n))};
    ++waiting;
  }
  // Each cluster reads and writes only its own members' rows of P, so decomposing them
  // together and adding their reconstructions after all of them changes nothing.
  svd_batch(problems, waiting);
  for (int b = 0; b < waiting; ++b) add_low_rank_reconstruction(pending[b], P, scratch.sums);
}

void denoise_cluster(const double* members, int c, cv::Mat& P, const cv::Mat& noise,
                     ClusterScratch& scratch) {
  denoise_cluster_group(&members, &c, 1, P, noise, scratch);
}

namespace {

// Whether a cluster of c members and cols samples goes through the decomposition in batches.
bool goes_in_batches(int c, int cols) { return std::min(c, cols) <= batched_columns; }

}  // namespace

int group_clusters(const int* order, int count, const int* first_member, int cols, int* starts) {
  int groups = 0;
  int in_group = 0;
  bool group_batched = false;
  for (int position = 0; position < count; ++position) {
    const int i = order[position];
    const bool batched = goes_in_batches(first_member[i + 1] - first_member[i], cols);
    if (in_group == 0 || !batched || !group_batched || in_group == svd_batch_limit) {
      starts[groups++] = position;
      in_group = 0;
    }
    ++in_group;
    group_batched = batched;
  }
  starts[groups] = count;
  return groups;
}

int list_cluster_groups(ClusterScratch& scratch, int clusters, int cols, bool largest_first) {
  const int* first = scratch.first_member.data<int>();
  int* order = scratch.order.elements<int>(static_cast<size_t>(clusters));
  int count = 0;
  for (int i = 0; i < clusters; ++i) {
    if (first[i + 1] - first[i] >= 2) order[count++] = i;  // smaller ones are left alone
  }
  if (largest_first) {
    std::stable_sort(order, order + count, [first](int a, int b) {
      return first[a + 1] - first[a] > first[b + 1] - first[b];
    });
  }
  int* starts = scratch.group_starts.elements<int>(static_cast<size_t>(count) + 1);
  return group_clusters(order, count, first, cols, starts);
}

int cluster_group(const ClusterScratch& scratch, int g, const double** members, int* counts) {
  const int* order = scratch.order.data<int>();
  const int* starts = scratch.group_starts.data<int>();
  const int size = starts[g + 1] - starts[g];
  for (int b = 0; b < size; ++b) members[b] = cluster_members(scratch, order[starts[g] + b], counts[b]);
  return size;
}

void denoise_clusters(cv::Mat& P, const cv::Mat& labels, int clusters, const cv::Mat& noise,
                      ClusterScratch& scratch, const std::atomic<bool>* cancel) {
  gather_cluster_members(labels, clusters, scratch);
  const int groups = list_cluster_groups(scratch, clusters, P.cols, false);

  // Room for the largest cluster in the first slot, and for the largest batched one in the
  // others, so that the loop allocates nothing.
  const int* first = scratch.first_member.data<int>();
  const int* order = scratch.order.data<int>();
  const int listed = scratch.group_starts.data<int>()[groups];  // clusters in the groups
  const size_t cols = static_cast<size_t>(P.cols);
  size_t largest[2] = {0, 0}, decomposition[2] = {0, 0};  // any cluster, batched ones
  for (int position = 0; position < listed; ++position) {
    const int c = first[order[position] + 1] - first[order[position]];
    const size_t space = svd_workspace_size(std::max(c, P.cols), std::min(c, P.cols));
    for (int kind = 0; kind < (goes_in_batches(c, P.cols) ? 2 : 1); ++kind) {
      largest[kind] = std::max(largest[kind], static_cast<size_t>(c));
      decomposition[kind] = std::max(decomposition[kind], space);
    }
  }
  for (int s = 0; s < svd_batch_limit; ++s) {
    const int kind = s == 0 ? 0 : 1;
    const size_t n = std::min(largest[kind], cols);
    ClusterSlot& slot = scratch.slots[s];
    slot.mean.elements<double>(cols);
    slot.centred.elements<double>(largest[kind] * cols);
    slot.singular_values.elements<double>(2 * n + n * n);
    slot.decomposition.elements<double>(decomposition[kind]);
    if (s == 0) scratch.sums.elements<double>(cols * (n + 1));
  }
  for (int g = 0; g < groups; ++g) {
    stop_if_cancelled(cancel);
    const double* members[svd_batch_limit];
    int counts[svd_batch_limit];
    const int size = cluster_group(scratch, g, members, counts);
    denoise_cluster_group(members, counts, size, P, noise, scratch);
  }
}

}  // namespace plumo
