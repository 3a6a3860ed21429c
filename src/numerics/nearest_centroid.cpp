// SPDX-License-Identifier: Apache-2.0
// The nearest-centroid search: its entry, the exact 16-centroid search, and the parts of the
// bounded search that rest on exact distances alone.
//
// Contract: every label is the one of the one-centroid loop (distance = the sum over the
// dimensions in ascending order of the squared differences, in double; the lowest index
// on ties). The exact search computes every distance in that order, 16 centroids at a time.
// The bounded search lets a bound (centroid_bound_float.cpp, centroid_bound_int16.cpp; see
// centroid_search.hpp for their contract) name the candidates of each row, and settles
// them here by exact distances. The only margin this file relies on is that of the panel
// test (rule_out_far_panels): the triangle inequality on norms with their rounding, derived
// there. Rows or centroids outside what the bounds are derived for (non-finite or huge
// values, too many dimensions) take the exact search.
#include "numerics/nearest_centroid.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <immintrin.h>

#include "numerics/centroid_search.hpp"
#include "numerics/check.hpp"
#include "numerics/simd_path.hpp"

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

using namespace centroid_search;

CentroidSearch* centroid_search_create(int32_t N, int32_t M, int32_t k) {
  CentroidSearch* s = new CentroidSearch;
  s->N = N;
  s->M = M;
  s->k = k;
  s->padded_k = round_up(k, centroid_padding);
  const std::size_t dims = static_cast<std::size_t>(M);
  const std::size_t padded = static_cast<std::size_t>(s->padded_k);
  // Enough for all candidates of any one row (k) and, usually, of a whole block.
  s->pair_capacity = k > 4096 ? k : 4096;
  const std::size_t pairs = static_cast<std::size_t>(s->pair_capacity);
  s->pairs_of_dims = (M + 1) / 2;
  const std::size_t pair_count = static_cast<std::size_t>(s->pairs_of_dims);
  s->arrays.allocate([s, k, dims, padded, pairs, pair_count](auto& carve) {
    carve(s->block_rows, row_block * dims);
    carve(s->centroids_t, dims * padded);
    carve(s->products, row_block * padded);
    carve(s->norm_f, padded);
    carve(s->margin_constant, padded);
    carve(s->margin_per_norm, padded);
    carve(s->order, static_cast<std::size_t>(k));
    carve(s->sorted_norm, static_cast<std::size_t>(k));
    carve(s->centroid_square, static_cast<std::size_t>(k));
    carve(s->row_limit, row_block);
    carve(s->limit_rows, row_block);
    carve(s->limit_centroids, row_block);
    carve(s->limit_dists, row_block);
    carve(s->panel_skipped, static_cast<std::size_t>(row_block / 4) * (padded / 8));
    carve(s->row_square, row_block);
    carve(s->row_bounded, row_block);
    carve(s->pair_rows, pairs);
    carve(s->pair_centroids, pairs);
    carve(s->pair_dists, pairs);
    carve(s->shift, dims);
    carve(s->block_rows_q, row_block * 2 * pair_count);
    carve(s->centroids_q, pair_count * padded);
    carve(s->margin_per_weight, padded);
    carve(s->row_norm, row_block);
    carve(s->row_weight, row_block);
    carve(s->row_scale, row_block);
    carve(s->row_constant, row_block);
    carve(s->row_upper, row_block * 16);
  });
  return s;
}

void centroid_search_release(CentroidSearch* s) {
  if (s == nullptr) return;
  delete s;
}

int64_t centroid_search_exact_count(const CentroidSearch* search) { return search->exact_count; }

int64_t centroid_search_product_count(const CentroidSearch* search) {
  return search->product_count;
}

namespace {

// Sorts the centroids by |c| (position p holds centroid order[p]) and fills the parts of
// the record every bound uses; the padding centroids get an infinite |c|^2 and no margin.
// False when a centroid has a value the bounds do not cover.
bool prepare_centroid_norms(CentroidSearch& s, const double* centroids) {
  const int32_t M = s.M;
  double* square = s.centroid_square;
  for (int32_t j = 0; j < s.k; ++j) {
    const double* c = centroids + static_cast<std::size_t>(j) * M;
    double sum = 0.0;
    for (int32_t d = 0; d < M; ++d) {
      if (!(std::fabs(c[d]) <= largest_bounded_value)) return false;
      sum += c[d] * c[d];
    }
    square[j] = sum;
    s.order[j] = j;
  }
  std::sort(s.order, s.order + s.k, [square](int32_t a, int32_t b) {
    return square[a] < square[b] || (square[a] == square[b] && a < b);
  });
  for (int32_t p = 0; p < s.k; ++p) s.sorted_norm[p] = std::sqrt(square[s.order[p]]);
  for (int32_t p = s.k; p < s.padded_k; ++p) {
    s.norm_f[p] = std::numeric_limits<float>::infinity();
    s.margin_constant[p] = 0.0f;
    s.margin_per_norm[p] = 0.0f;
    s.margin_per_weight[p] = 0.0f;
  }
  return true;
}

// The exact distance, in the order of the one-centroid loop.
double exact_distance(const double* x, const double* c, int32_t M) {
  double sum = 0.0;
  for (int32_t d = 0; d < M; ++d) {
    const double difference = x[d] - c[d];
    sum += difference * difference;
  }
  return sum;
}

}  // namespace

namespace centroid_search {

namespace {

// Exact distances of `count` (row, centroid) pairs, four independent sums at a time.
void exact_pair_distances_scalar(const double* data, int32_t M, const double* centroids,
                                 const int32_t* rows, const int32_t* cents, int32_t count,
                                 double* out) {
  const std::size_t dims = static_cast<std::size_t>(M);
  int32_t p = 0;
  for (; p + 4 <= count; p += 4) {
    const double* x0 = data + rows[p] * dims;
    const double* x1 = data + rows[p + 1] * dims;
    const double* x2 = data + rows[p + 2] * dims;
    const double* x3 = data + rows[p + 3] * dims;
    const double* c0 = centroids + cents[p] * dims;
    const double* c1 = centroids + cents[p + 1] * dims;
    const double* c2 = centroids + cents[p + 2] * dims;
    const double* c3 = centroids + cents[p + 3] * dims;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t d = 0; d < dims; ++d) {
      const double d0 = x0[d] - c0[d], d1 = x1[d] - c1[d], d2 = x2[d] - c2[d],
                   d3 = x3[d] - c3[d];
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    out[p] = s0;
    out[p + 1] = s1;
    out[p + 2] = s2;
    out[p + 3] = s3;
  }
  for (; p < count; ++p) {
    out[p] = exact_distance(data + rows[p] * dims, centroids + cents[p] * dims, M);
  }
}

// The same, eight pairs at a time, one per lane of two vectors: the differences of four
// dimensions of each pair are loaded side by side and transposed, so that each lane adds
// its pair's squares in ascending order of the dimension, as the scalar sum does.
__attribute__((target("avx2"))) void exact_pair_distances_avx2(
    const double* data, int32_t M, const double* centroids, const int32_t* rows,
    const int32_t* cents, int32_t count, double* out) {
  const std::size_t dims = static_cast<std::size_t>(M);
  const int32_t full = M & ~3;
  int32_t p = 0;
  for (; p + 8 <= count; p += 8) {
    const double* x[8];
    const double* c[8];
    for (int q = 0; q < 8; ++q) {
      x[q] = data + rows[p + q] * dims;
      c[q] = centroids + cents[p + q] * dims;
    }
    __m256d sums[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (int32_t d = 0; d < full; d += 4) {
      for (int half = 0; half < 2; ++half) {
        __m256d e[4];
        for (int q = 0; q < 4; ++q) {
          e[q] = _mm256_sub_pd(_mm256_loadu_pd(x[4 * half + q] + d),
                               _mm256_loadu_pd(c[4 * half + q] + d));
        }
        const __m256d low01 = _mm256_unpacklo_pd(e[0], e[1]);
        const __m256d high01 = _mm256_unpackhi_pd(e[0], e[1]);
        const __m256d low23 = _mm256_unpacklo_pd(e[2], e[3]);
        const __m256d high23 = _mm256_unpackhi_pd(e[2], e[3]);
        const __m256d dimension[4] = {_mm256_permute2f128_pd(low01, low23, 0x20),
                                      _mm256_permute2f128_pd(high01, high23, 0x20),
                                      _mm256_permute2f128_pd(low01, low23, 0x31),
                                      _mm256_permute2f128_pd(high01, high23, 0x31)};
        __m256d sum = sums[half];
        for (int k = 0; k < 4; ++k) {
          sum = _mm256_add_pd(sum, _mm256_mul_pd(dimension[k], dimension[k]));
        }
        sums[half] = sum;
      }
    }
    alignas(32) double partial[8];
    _mm256_store_pd(partial, sums[0]);
    _mm256_store_pd(partial + 4, sums[1]);
    for (int q = 0; q < 8; ++q) {
      double sum = partial[q];
      for (std::size_t d = static_cast<std::size_t>(full); d < dims; ++d) {
        const double difference = x[q][d] - c[q][d];
        sum += difference * difference;
      }
      out[p + q] = sum;
    }
  }
  exact_pair_distances_scalar(data, M, centroids, rows + p, cents + p, count - p, out + p);
}

}  // namespace

// Exact distances of `count` (row, centroid) pairs, on the current vector path.
void exact_pair_distances(const double* data, int32_t M, const double* centroids,
                          const int32_t* rows, const int32_t* cents, int32_t count,
                          double* out) {
  if (simd_path() == SimdPath::baseline) {
    exact_pair_distances_scalar(data, M, centroids, rows, cents, count, out);
  } else {
    exact_pair_distances_avx2(data, M, centroids, rows, cents, count, out);
  }
}

// Exact distances of the pending pairs, then each row takes its nearest candidate, the
// lowest index among equal distances. A row whose candidates are every centroid in
// ascending order (possibly NaN or infinite distances) gets exactly the scan of the
// one-centroid loop: a later centroid wins only when strictly closer.
void settle_pairs(CentroidSearch& s, const double* data, const double* centroids,
                  int32_t* labels) {
  exact_pair_distances(data, s.M, centroids, s.pair_rows, s.pair_centroids, s.pairs,
                       s.pair_dists);
  s.exact_count += s.pairs;
  for (int32_t p = 0; p < s.pairs;) {
    const int32_t row = s.pair_rows[p];
    int32_t best = s.pair_centroids[p];
    double best_dist = s.pair_dists[p];
    for (++p; p < s.pairs && s.pair_rows[p] == row; ++p) {
      const double dist = s.pair_dists[p];
      if (dist < best_dist || (dist == best_dist && s.pair_centroids[p] < best)) {
        best_dist = dist;
        best = s.pair_centroids[p];
      }
    }
    labels[row] = best;
  }
  s.pairs = 0;
}

// Marks the panels (`width` centroids of consecutive |c|) that no row of a group of
// `group` rows needs: for each row, the exact distance to one centroid bounds its minimum
// (the row's label from the previous pass when valid; else, in the first pass, the label
// just found for the row one block back, usually a similar patch; any centroid would be
// correct, a near one rules out more), and every centroid c of a panel is at
// least (|x| - |c|)^2 away. With the norms' relative error below 4e-12 (M <= 2^16), the gap
// is lowered by 2e-11 (|x| + |c|max) and its square by 1e-10 of itself, which also covers the
// rounding of the exact distance (2.02 (M + 2) 2^-53 of it); a panel is skipped only when
// that exceeds the row's exact distance, so a skipped centroid can be no minimum, tied or not.
void rule_out_far_panels(CentroidSearch& s, const double* data, const double* centroids,
                         int32_t r0, int32_t rows, const int32_t* labels, int group,
                         int width) {
  int32_t count = 0;
  for (int32_t i = 0; i < rows; ++i) {
    s.row_limit[i] = std::numeric_limits<double>::infinity();
    int32_t label = labels[r0 + i];
    if ((label < 0 || label >= s.k) && r0 >= row_block) label = labels[r0 + i - row_block];
    if (!s.row_bounded[i] || label < 0 || label >= s.k) continue;
    s.limit_rows[count] = r0 + i;
    s.limit_centroids[count] = label;
    ++count;
  }
  exact_pair_distances(data, s.M, centroids, s.limit_rows, s.limit_centroids, count,
                       s.limit_dists);
  for (int32_t c = 0; c < count; ++c) s.row_limit[s.limit_rows[c] - r0] = s.limit_dists[c];
  s.exact_count += count;

  const int32_t panels = s.padded_k / width;
  for (int32_t first = 0; first < round_up(rows, group); first += group) {
    uint8_t* skipped = s.panel_skipped + (first / group) * panels;
    for (int32_t panel = 0; panel < panels; ++panel) {
      const int32_t lo = panel * width;
      if (lo >= s.k) {  // padding only
        skipped[panel] = 1;
        continue;
      }
      const int32_t hi = lo + width < s.k ? lo + width - 1 : s.k - 1;
      bool far = true;
      for (int32_t i = first; i < first + group && i < rows && far; ++i) {
        const double limit = s.row_limit[i];
        const double norm = std::sqrt(s.row_square[i]);
        const double gap = std::max(s.sorted_norm[lo] - norm, norm - s.sorted_norm[hi]) -
                           2e-11 * (norm + s.sorted_norm[hi]);
        far = gap > 0.0 && gap * gap * (1.0 - 1e-10) > limit * (1.0 + 1e-10) + 1e-300;
      }
      skipped[panel] = far;
      if (!far) s.product_count += static_cast<int64_t>(group) * width;
    }
  }
}

void collect_candidates(CentroidSearch& s, const double* data, const double* centroids,
                        int32_t r0, int32_t rows, int32_t* labels, CandidateFinder find) {
  for (int32_t i = 0; i < rows; ++i) {
    if (s.pairs + s.k > s.pair_capacity) settle_pairs(s, data, centroids, labels);
    int32_t* out = s.pair_centroids + s.pairs;
    int32_t count = s.k;
    if (s.row_bounded[i]) {
      count = find(s, i, out);
    } else {
      for (int32_t j = 0; j < s.k; ++j) out[j] = j;
    }
    if (count == 1) {
      labels[r0 + i] = out[0];
      continue;
    }
    for (int32_t c = 0; c < count; ++c) s.pair_rows[s.pairs + c] = r0 + i;
    s.pairs += count;
  }
}

}  // namespace centroid_search

void assign_nearest_centroids_bounded(CentroidSearch* search, const double* data, int32_t N,
                                      int32_t M, const double* centroids, int32_t k,
                                      double* by_dimension, double* dists, int32_t* labels) {
  CentroidSearch& s = *search;
  PLUMO_ASSERT(s.N == N && s.M == M && s.k == k);
  if (N <= 0 || k <= 0) return;
  const SimdPath path = simd_path();
  // Every path but avx512 takes the exact 16-bit integer products (VPDPWSSD with VNNI,
  // VPMADDWD otherwise); avx512 without VNNI keeps the single-precision bound it was tuned
  // with.
  const bool quantized = path != SimdPath::avx512;
  const bool bounded =
      M > 0 && M <= most_bounded_dims && prepare_centroid_norms(s, centroids);
  if (!bounded) {
    transpose_centroids(centroids, k, M, by_dimension);
    assign_nearest_centroids(data, N, M, by_dimension, k, dists, labels);
    s.exact_count = static_cast<int64_t>(N) * k;
    s.product_count = 0;
  } else {
    if (quantized) {
      // The panel width of the path's product kernel.
      prepare_centroids_int16(s, centroids,
                              path == SimdPath::avx512vnni ? int16_panel_avx512vnni
                              : path == SimdPath::avx2     ? int16_panel_avx2
                                                           : int16_panel_sse2);
    } else {
      prepare_centroids_float(s, centroids);
    }
    s.exact_count = 0;
    s.product_count = 0;
    s.pairs = 0;
    for (int32_t r0 = 0; r0 < N; r0 += row_block) {
      const int32_t rows = N - r0 < row_block ? N - r0 : row_block;
      switch (path) {
        case SimdPath::avx512vnni:
          block_labels_int16_avx512vnni(s, data, centroids, r0, rows, labels);
          break;
        case SimdPath::avx512:
          block_labels_float_avx512(s, data, centroids, r0, rows, labels);
          break;
        case SimdPath::avx2: block_labels_int16_avx2(s, data, centroids, r0, rows, labels); break;
        case SimdPath::baseline:
          block_labels_int16_sse2(s, data, centroids, r0, rows, labels);
          break;
      }
      settle_pairs(s, data, centroids, labels);  // the next block may read these labels
    }
  }
  // Leaves the record's scratch as the one-centroid loop leaves it.
  for (int32_t j = 0; j < k; ++j) {
    s.pair_rows[j] = N - 1;
    s.pair_centroids[j] = j;
  }
  exact_pair_distances(data, M, centroids, s.pair_rows, s.pair_centroids, k, dists);
}

}  // namespace plumo
