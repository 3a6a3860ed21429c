// Nearest-centroid search vectorised across centroids. Every distance is still one sum
// over the dimensions in ascending order from 0, so the results equal, bit for bit, those
// of a plain loop that takes one centroid at a time.
#pragma once

#include <cstdint>

namespace plumo {

// by_dimension[d * k + j] = centroids[j * M + d].
void transpose_centroids(const double* centroids, int32_t k, int32_t M, double* by_dimension);

// labels[r] = the index of the centroid nearest to row r of `data` (N x M) in squared
// Euclidean distance, the lowest index on ties. `by_dimension` is the transposed centroid
// array; `dists` is scratch for at least min(k, 16) doubles.
void assign_nearest_centroids(const double* data, int32_t N, int32_t M,
                              const double* by_dimension, int32_t k, double* dists,
                              int32_t* labels);

}  // namespace plumo
