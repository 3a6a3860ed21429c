// SPDX-License-Identifier: Apache-2.0
// Plain k-means on N rows of M doubles: evenly spaced seeds, squared Euclidean
// distance, lowest index on ties, at most three passes.
#pragma once

#include <cstdint>
#include <functional>

#include "numerics/page_storage.hpp"

namespace plumo {

struct CentroidSearch;

struct KMeans {
  const double* PP;      // the data, N x M row-major, not owned; unchanged until the run ends
  int32_t M;             // values per row
  int32_t N;             // number of rows
  int32_t k;             // number of clusters
  int32_t max_iter;      // cap on the passes, 3
  double* centroids;     // k x M, centroid j starts at j * M
  int32_t* labels;       // N labels from the latest assignment
  int32_t* counts;       // k cluster sizes at the latest update
  int32_t iter;          // passes done
  int32_t* prev_labels;  // labels before the latest assignment
  double* dists;         // k distances of the row being assigned
  double* centroids_by_dimension;  // M x k: the centroids transposed, for the exact fallback
  CentroidSearch* search;          // working storage of the bounded assignment
  ArrayBlock arrays;               // holds the arrays above but PP and search
};

// Callers pass N >= 1 and k >= 1; the record reads PP in place.
KMeans* kmeans_create(const double* PP, int32_t N, int32_t M, int32_t k);
void kmeans_run(KMeans* km);

// The passes of kmeans_run with `assign` in place of kmeans_assign: it must leave every label
// the nearest centroid, lowest index on ties, and dists as kmeans_assign does.
void kmeans_run_with(KMeans* km, const std::function<void()>& assign);

// A parallel loop of the caller's: calls body(i) once for every i in 0 .. count - 1, possibly
// several at the same time, and returns when every call has ended.
using RangeLoop = std::function<void(int32_t count, const std::function<void(int32_t)>& body)>;
// kmeans_run with each assignment cut into `ranges` consecutive ranges of rows, searched
// side by side by `loop`, each range with search storage of its own. Every label is the
// nearest centroid whatever the range, so the record ends as kmeans_run leaves it (labels,
// centroids, counts, dists, passes), but for the search's exact-distance count. The calling
// thread keeps the ranges' storage for its next run of the same N, M, k and ranges.
void kmeans_run_in_ranges(KMeans* km, int32_t ranges, const RangeLoop& loop);
// Frees the record, except that the calling thread keeps its latest for the next
// kmeans_create of the same N, M and k, which then touches no fresh memory.
void kmeans_release(KMeans* km);

// Steps of the loop, exposed for tests.
void kmeans_seed(KMeans* km);
// Assigns every row to its nearest centroid by bounded distances checked exactly; gives the
// same labels, and leaves the same `dists`, as kmeans_assign_reference, which computes
// every distance one centroid at a time.
void kmeans_assign(KMeans* km);
void kmeans_assign_reference(KMeans* km);
// Centroids become the means of their members, several elements at a time; the same bits as
// kmeans_update_reference, which takes one element at a time.
void kmeans_update(KMeans* km);
void kmeans_update_reference(KMeans* km);
bool kmeans_converged(const KMeans* km);

}  // namespace plumo
