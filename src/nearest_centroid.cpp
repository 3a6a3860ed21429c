#include "nearest_centroid.hpp"

#include <cstddef>
#include <cstring>

namespace plumo {

namespace {

// Centroids handled together: one independent running sum per centroid, which the
// compiler keeps in vector registers (four AVX2 registers, enough to hide the add latency).
constexpr int32_t block = 16;

// Rows handled against one block of centroids before the next block: the block (16 x M
// doubles) stays in the first-level cache while the rows stream past it.
constexpr int32_t row_tile = 32;

// Four doubles operated on lane by lane, each lane an ordinary IEEE double operation.
typedef double lanes4 __attribute__((vector_size(32)));

// Distances from row x to centroids j0 .. j0 + block - 1, one running sum per lane. Built
// for AVX2 where the CPU has it (chosen at load time) and for the baseline otherwise;
// neither version fuses the multiply into the add, so both give the same bits.
__attribute__((target_clones("avx2", "default"))) void block_distances(
    const double* x, int32_t M, const double* by_dimension, int32_t k, int32_t j0,
    double* out) {
  lanes4 sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
  const double* c = by_dimension + j0;
  for (int32_t d = 0; d < M; ++d, c += k) {
    const double value = x[d];
    lanes4 c0, c1, c2, c3;
    std::memcpy(&c0, c, sizeof c0);
    std::memcpy(&c1, c + 4, sizeof c1);
    std::memcpy(&c2, c + 8, sizeof c2);
    std::memcpy(&c3, c + 12, sizeof c3);
    const lanes4 d0 = value - c0, d1 = value - c1, d2 = value - c2, d3 = value - c3;
    sum0 += d0 * d0;
    sum1 += d1 * d1;
    sum2 += d2 * d2;
    sum3 += d3 * d3;
  }
  std::memcpy(out, &sum0, sizeof sum0);
  std::memcpy(out + 4, &sum1, sizeof sum1);
  std::memcpy(out + 8, &sum2, sizeof sum2);
  std::memcpy(out + 12, &sum3, sizeof sum3);
}

double single_distance(const double* x, int32_t M, const double* by_dimension, int32_t k,
                       int32_t j) {
  double sum = 0.0;
  for (int32_t d = 0; d < M; ++d) {
    const double difference = x[d] - by_dimension[static_cast<std::size_t>(d) * k + j];
    sum += difference * difference;
  }
  return sum;
}

}  // namespace

void transpose_centroids(const double* centroids, int32_t k, int32_t M, double* by_dimension) {
  for (int32_t j = 0; j < k; ++j) {
    const double* centroid = centroids + static_cast<std::size_t>(j) * M;
    for (int32_t d = 0; d < M; ++d) by_dimension[static_cast<std::size_t>(d) * k + j] = centroid[d];
  }
}

void assign_nearest_centroids(const double* data, int32_t N, int32_t M,
                              const double* by_dimension, int32_t k, double* dists,
                              int32_t* labels) {
  const int32_t blocked = k - k % block;
  double best[row_tile];
  for (int32_t r0 = 0; r0 < N; r0 += row_tile) {
    const int32_t rows = N - r0 < row_tile ? N - r0 : row_tile;
    // Centroids are visited in ascending order and a later one wins only when strictly
    // closer, starting from centroid 0: the same choice as one scan over all k distances.
    for (int32_t j0 = 0; j0 < k; j0 += block) {
      const int32_t count = j0 < blocked ? block : k - j0;
      for (int32_t q = 0; q < rows; ++q) {
        const int32_t r = r0 + q;
        const double* x = data + static_cast<std::size_t>(r) * M;
        if (count == block) {
          block_distances(x, M, by_dimension, k, j0, dists);
        } else {
          for (int32_t j = 0; j < count; ++j) {
            dists[j] = single_distance(x, M, by_dimension, k, j0 + j);
          }
        }
        int32_t first = 0;
        if (j0 == 0) {
          best[q] = dists[0];
          labels[r] = 0;
          first = 1;
        }
        for (int32_t j = first; j < count; ++j) {
          if (dists[j] < best[q]) {
            best[q] = dists[j];
            labels[r] = j0 + j;
          }
        }
      }
    }
  }
}

}  // namespace plumo
