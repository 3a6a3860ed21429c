// SPDX-License-Identifier: Apache-2.0
// K-means record and passes; sums in a fixed order (dimensions ascending, rows in order).
#include "numerics/kmeans.hpp"

#include <cstddef>
#include <cstring>
#include "numerics/check.hpp"
#include "numerics/nearest_centroid.hpp"
#include "numerics/simd_path.hpp"

namespace plumo {
static KMeans* take_kept_record(int32_t N, int32_t M, int32_t k);  // see below
KMeans* kmeans_create(const double* PP, int32_t N, int32_t M, int32_t k) {
  // The four checks stay together on line 16, which failure reports and their tests name.
  // clang-format off
  PLUMO_ASSERT(PP); PLUMO_ASSERT(N >= 0); PLUMO_ASSERT(M >= 0); PLUMO_ASSERT(k >= 0);
  // clang-format on

  const std::size_t rows = static_cast<std::size_t>(N);
  const std::size_t dims = static_cast<std::size_t>(M);
  const std::size_t clusters = static_cast<std::size_t>(k);

  KMeans* km = take_kept_record(N, M, k);
  if (km != nullptr) {  // the centroids are all seeded below
    std::memset(km->counts, 0, sizeof(int32_t) * clusters);
    std::memset(km->dists, 0, sizeof(double) * clusters);
    std::memset(km->centroids_by_dimension, 0, sizeof(double) * clusters * dims);
  } else {
    km = new KMeans;
    km->N = N;
    km->M = M;
    km->k = k;
    km->arrays.allocate([km, rows, dims, clusters](auto& carve) {
      carve(km->centroids, clusters * dims);
      carve(km->labels, rows);
      carve(km->counts, clusters);
      carve(km->prev_labels, rows);
      carve(km->dists, clusters);
      carve(km->centroids_by_dimension, clusters * dims);
    });
    km->search = centroid_search_create(N, M, k);
  }
  km->PP = PP;
  km->max_iter = 3;
  km->iter = 0;

  // No valid label before the first assignment, so the first pass always counts as a change.
  for (std::size_t r = 0; r < rows; ++r) {
    km->labels[r] = -1;
    km->prev_labels[r] = -1;
  }

  kmeans_seed(km);
  return km;
}

namespace {

void free_record(KMeans* km) {
  if (km == nullptr) return;
  centroid_search_release(km->search);
  delete km;
}

// The calling thread's last released record, kept for the next record of the same size: a
// worker clusters tile after tile of one size, and fresh arrays would cost it page faults.
struct KeptRecord {
  KMeans* record = nullptr;
  ~KeptRecord() { free_record(record); }
};
thread_local KeptRecord kept;

}  // namespace

// The kept record when it has this size (the caller's from then on), else null.
static KMeans* take_kept_record(int32_t N, int32_t M, int32_t k) {
  KMeans* km = kept.record;
  if (km == nullptr || km->N != N || km->M != M || km->k != k) return nullptr;
  kept.record = nullptr;
  return km;
}

void kmeans_release(KMeans* km) {
  if (km == nullptr) return;
  free_record(kept.record);
  kept.record = km;
}

// Centroid j starts as a copy of row j * ((N - 1) / k); with N <= k every seed is row 0.
void kmeans_seed(KMeans* km) {
  const std::size_t dims = static_cast<std::size_t>(km->M);
  const int32_t stride = (km->N - 1) / km->k;
  for (int32_t j = 0; j < km->k; ++j) {
    const double* row = km->PP + static_cast<std::size_t>(j) * static_cast<std::size_t>(stride) * dims;
    double* centroid = km->centroids + static_cast<std::size_t>(j) * dims;
    for (std::size_t d = 0; d < dims; ++d) centroid[d] = row[d];
  }
}

void kmeans_assign(KMeans* km) {
  assign_nearest_centroids_bounded(km->search, km->PP, km->N, km->M, km->centroids, km->k,
                                   km->centroids_by_dimension, km->dists, km->labels);
}

// Each row goes to the centroid at the smallest squared distance; the lowest index wins ties.
void kmeans_assign_reference(KMeans* km) {
  const std::size_t dims = static_cast<std::size_t>(km->M);
  for (int32_t r = 0; r < km->N; ++r) {
    const double* x = km->PP + static_cast<std::size_t>(r) * dims;
    for (int32_t j = 0; j < km->k; ++j) {
      const double* c = km->centroids + static_cast<std::size_t>(j) * dims;
      double sum = 0.0;
      for (std::size_t d = 0; d < dims; ++d) sum += (x[d] - c[d]) * (x[d] - c[d]);
      km->dists[j] = sum;
    }
    int32_t best = 0;
    for (int32_t j = 1; j < km->k; ++j) {
      if (km->dists[j] < km->dists[best]) best = j;
    }
    km->labels[r] = best;
  }
}

namespace {

typedef double doubles8 __attribute__((vector_size(64)));
typedef double doubles4 __attribute__((vector_size(32)));
typedef double doubles2 __attribute__((vector_size(16)));

// Sums every row into its cluster's centroid and divides by the counts. Each element is its
// own sum, rows in increasing order, so doing L elements at once changes no bit.
template <typename V>
inline __attribute__((always_inline)) void sum_and_divide(KMeans* km) {
  constexpr int32_t L = static_cast<int32_t>(sizeof(V) / sizeof(double));
  const int32_t M = km->M;
  const std::size_t dims = static_cast<std::size_t>(M);
  for (int32_t r = 0; r < km->N; ++r) {
    const int32_t label = km->labels[r];
    const double* x = km->PP + static_cast<std::size_t>(r) * dims;
    double* centroid = km->centroids + static_cast<std::size_t>(label) * dims;
    int32_t d = 0;
    for (; d + L <= M; d += L) {
      V sum, value;
      std::memcpy(&sum, centroid + d, sizeof sum);
      std::memcpy(&value, x + d, sizeof value);
      sum += value;
      std::memcpy(centroid + d, &sum, sizeof sum);
    }
    for (; d < M; ++d) centroid[d] += x[d];
    km->counts[label] += 1;
  }
  for (int32_t j = 0; j < km->k; ++j) {
    if (km->counts[j] == 0) continue;
    const double count = static_cast<double>(km->counts[j]);
    double* centroid = km->centroids + static_cast<std::size_t>(j) * dims;
    int32_t d = 0;
    for (; d + L <= M; d += L) {
      V mean;
      std::memcpy(&mean, centroid + d, sizeof mean);
      mean = mean / count;
      std::memcpy(centroid + d, &mean, sizeof mean);
    }
    for (; d < M; ++d) centroid[d] = centroid[d] / count;
  }
}

__attribute__((target("avx512f"))) void sum_and_divide_avx512(KMeans* km) {
  sum_and_divide<doubles8>(km);
}
__attribute__((target("avx2"))) void sum_and_divide_avx2(KMeans* km) {
  sum_and_divide<doubles4>(km);
}
void sum_and_divide_baseline(KMeans* km) { sum_and_divide<doubles2>(km); }

}  // namespace

// Centroids become the means of their members; a cluster without members is reset to the
// origin rather than kept where it was.
void kmeans_update(KMeans* km) {
  const std::size_t dims = static_cast<std::size_t>(km->M);
  const std::size_t clusters = static_cast<std::size_t>(km->k);
  for (std::size_t e = 0; e < clusters * dims; ++e) km->centroids[e] = 0.0;
  for (std::size_t j = 0; j < clusters; ++j) km->counts[j] = 0;
  switch (simd_path()) {
    case SimdPath::avx512vnni:
    case SimdPath::avx512: sum_and_divide_avx512(km); break;
    case SimdPath::avx2: sum_and_divide_avx2(km); break;
    case SimdPath::baseline: sum_and_divide_baseline(km); break;
  }
}

// The update in its plain form: one element at a time.
void kmeans_update_reference(KMeans* km) {
  const std::size_t dims = static_cast<std::size_t>(km->M);
  const std::size_t clusters = static_cast<std::size_t>(km->k);
  for (std::size_t e = 0; e < clusters * dims; ++e) km->centroids[e] = 0.0;
  for (std::size_t j = 0; j < clusters; ++j) km->counts[j] = 0;

  for (int32_t r = 0; r < km->N; ++r) {
    const int32_t label = km->labels[r];
    const double* x = km->PP + static_cast<std::size_t>(r) * dims;
    double* centroid = km->centroids + static_cast<std::size_t>(label) * dims;
    for (std::size_t d = 0; d < dims; ++d) centroid[d] += x[d];
    km->counts[label] += 1;
  }

  for (std::size_t j = 0; j < clusters; ++j) {
    if (km->counts[j] == 0) continue;
    const double count = static_cast<double>(km->counts[j]);
    double* centroid = km->centroids + j * dims;
    for (std::size_t d = 0; d < dims; ++d) centroid[d] = centroid[d] / count;
  }
}

// True to stop: the pass cap is reached, there is nothing to cluster, or no label changed.
bool kmeans_converged(const KMeans* km) {
  if (km->iter >= km->max_iter) return true;
  if (km->N <= 0) return true;
  for (int32_t r = 0; r < km->N; ++r) {
    if (km->labels[r] != km->prev_labels[r]) return false;
  }
  return true;
}

void kmeans_run_with(KMeans* km, const std::function<void()>& assign) {
  km->iter = 0;
  do {
    std::memcpy(km->prev_labels, km->labels, static_cast<std::size_t>(km->N) * sizeof(int32_t));
    assign();
    kmeans_update(km);
    km->iter += 1;
  } while (!kmeans_converged(km));
}

void kmeans_run(KMeans* km) {
  kmeans_run_with(km, [km] { kmeans_assign(km); });
}

}  // namespace plumo
