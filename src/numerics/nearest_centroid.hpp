// SPDX-License-Identifier: Apache-2.0
// Nearest-centroid search. Every distance that decides a label is one sum over the
// dimensions in ascending order from 0, so the labels equal, bit for bit, those of a plain
// loop that takes one centroid at a time.
#pragma once

#include <cstdint>

namespace plumo {

// by_dimension[d * k + j] = centroids[j * M + d].
void transpose_centroids(const double* centroids, int32_t k, int32_t M, double* by_dimension);

// labels[r] = the index of the centroid nearest to row r of `data` (N x M) in squared
// Euclidean distance, the lowest index on ties. `by_dimension` is the transposed centroid
// array; `dists` is scratch for at least min(k, 16) doubles. Every distance is computed
// exactly, 16 centroids at a time.
void assign_nearest_centroids(const double* data, int32_t N, int32_t M,
                              const double* by_dimension, int32_t k, double* dists,
                              int32_t* labels);

// Working storage of the bounded search for N rows of M values and k centroids; its size
// does not depend on N.
struct CentroidSearch;
CentroidSearch* centroid_search_create(int32_t N, int32_t M, int32_t k);
void centroid_search_release(CentroidSearch* search);

// The labels of assign_nearest_centroids, found faster: an inner product of the row and the
// centroid (exact in 16-bit integers, or in single precision on the avx512 path) bounds
// every distance, and only the centroids that the bounds cannot rule out get their exact
// distance. Rows or centroids the bounds cannot cover (non-finite or huge values)
// fall back to exact distances for all centroids. `centroids` is k x M; `by_dimension`
// (k x M doubles) is scratch for the fallback. On return dists[0 .. k) holds the exact
// distances from the last row to every centroid. Takes the vector path of simd_path().
void assign_nearest_centroids_bounded(CentroidSearch* search, const double* data, int32_t N,
                                      int32_t M, const double* centroids, int32_t k,
                                      double* by_dimension, double* dists, int32_t* labels);

// Number of (row, centroid) distances the latest bounded search of `search` computed
// exactly, for benchmarks; N * k when it fell back for every row.
int64_t centroid_search_exact_count(const CentroidSearch* search);

// Number of (row, centroid) inner products the latest bounded search computed (padding rows
// and centroids of a computed panel included), for benchmarks.
int64_t centroid_search_product_count(const CentroidSearch* search);

}  // namespace plumo
