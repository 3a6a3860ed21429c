// SPDX-License-Identifier: Apache-2.0
// The single-precision bound of the nearest-centroid search, taken by the avx512 path (AVX-512
// without VNNI): the inner products of the rows and the centroids, both rounded to float,
// summed in float, 8 centroids per vector.
//
// Contract (see centroid_search.hpp): for every bounded row x and centroid c,
// |D_exact - |x|^2 - h~| <= m, with h~ and m as derived below; the labels then come from
// exact distances of the candidates. The margin relies on every value being finite with
// magnitude <= 2^40 and M <= 2^16 (checked by the caller for centroids, by prepare_rows for
// rows), on round-to-nearest, and on nothing about the order of the float sums.
//
// For a row x and centroid c (M values each) the exact distance is
//   D = sum_d (x_d - c_d)^2 = |x|^2 + h,   h = |c|^2 - 2 x.c,
// and |x|^2 is common to all centroids of a row, so the search compares estimates of h.
// The estimate is h~ = fl32(fl32(|c|^2) - 2 g), g the inner product of x and c rounded to
// floats and summed in float by block_products (d ascending, each product and sum rounded
// on its own). With u = 2^-24, v = 2^-53, S = sum_d |x_d| |c_d| <= |x| |c|, every value
// finite with magnitude <= 2^40 and M <= 2^16:
//   (a) conversions, products and sums of g:  |g - x.c| <= e S + M 2^-80,
//       e = 1.01 (M + 2) u (two conversions and M rounded steps per term; the absolute
//       term covers underflow, 2^-126 per operation even with denormals flushed);
//   (b) |c|^2 in double, any order: relative error <= 1.01 M v, below 0.001 u;
//   (c) rounding |c|^2 to float and (d) the subtraction: u |c|^2 and u (|c|^2 + 2 |g|),
//       each plus 2^-126;
//   (e) the exact distance's own rounding (M + 2 rounded steps per term, D <= 2 (|x|^2 +
//       |c|^2)): |D_exact - D| <= 2.03 (M + 2) v (|x|^2 + |c|^2) + M 2^-1070;
//   (f) rounding the bounds h~ -/+ m to float: u (|h~| + m), |h~| <= 1.01 |c|^2 + 2.01 S.
// Together |D_exact - |x|^2 - h~| <= m with
//   m = 3.1 u |c|^2 + (4.1 u + 2.02 e) |x| |c| + 2.1 (M + 2) v |x|^2 + 4 M 2^-80,
// evaluated in float with every coefficient raised by 1 % so that the rounding of the
// evaluation itself (a few relative errors of u, |x| |c| from rounded norms) stays inside.
// A centroid can be the exact minimum only if h~ - m <= min over all centroids of h~ + m;
// those candidates get the exact distance, and the lowest index among exact minima wins.
// For a typical tile (|x| |c| about 75, M = 300) m is about 0.003.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "numerics/centroid_search.hpp"

namespace plumo {
namespace centroid_search {

// The centroids rounded to float, in panels, and their parts of the margin above.
void prepare_centroids_float(CentroidSearch& s, const double* centroids) {
  const int32_t M = s.M;
  const double* square = s.centroid_square;
  const double e = 1.01 * (M + 2) * unit_float;
  const double per_norm = 1.01 * (4.1 * unit_float + 2.02 * e);
  const double per_square = 1.01 * 3.1 * unit_float;
  const double absolute = 1.01 * 4.0 * M * 0x1p-80;
  for (int32_t p = 0; p < s.k; ++p) {
    const double* c = centroids + static_cast<std::size_t>(s.order[p]) * M;
    for (int32_t d = 0; d < M; ++d) {
      s.centroids_t[panel_index(p, d, M)] = static_cast<float>(c[d]);
    }
    const double sum = square[s.order[p]];
    s.norm_f[p] = static_cast<float>(sum);
    s.margin_constant[p] = static_cast<float>(per_square * sum + absolute);
    s.margin_per_norm[p] = static_cast<float>(per_norm * std::sqrt(sum));
  }
}

namespace {

// Lane count of a vector type.
template <typename V>
constexpr int lanes_of() {
  return static_cast<int>(sizeof(V) / sizeof(V{}[0]));
}

// Rounds `rows` rows of x to float into s.block_rows (zero rows up to `padded_rows`), with
// |x|^2 (any order: it only enters the margin) and whether the bounds cover the row. DV and
// FV have the same number of lanes, DV of doubles and FV of floats.
template <typename DV, typename FV>
inline __attribute__((always_inline)) void prepare_rows(CentroidSearch& s, const double* x,
                                                        int32_t rows, int32_t padded_rows) {
  constexpr int L = lanes_of<DV>();
  const int32_t M = s.M;
  const int32_t full = M - M % L;
  for (int32_t i = 0; i < rows; ++i) {
    const double* row = x + static_cast<std::size_t>(i) * M;
    float* out = s.block_rows + static_cast<std::size_t>(i) * M;
    DV square = {};
    auto inside = DV{} == DV{};  // all lanes true; false once a lane meets a value out of range
    for (int32_t d = 0; d < full; d += L) {
      DV value;
      std::memcpy(&value, row + d, sizeof value);
      square += value * value;
      inside &= (value <= largest_bounded_value) & (value >= -largest_bounded_value);
      const FV rounded = __builtin_convertvector(value, FV);
      std::memcpy(out + d, &rounded, sizeof rounded);
    }
    double total = 0.0;
    bool bounded = true;
    for (int l = 0; l < L; ++l) {
      total += square[l];
      bounded = bounded && inside[l] != 0;
    }
    for (int32_t d = full; d < M; ++d) {
      total += row[d] * row[d];
      bounded = bounded && std::fabs(row[d]) <= largest_bounded_value;
      out[d] = static_cast<float>(row[d]);
    }
    s.row_square[i] = total;
    s.row_bounded[i] = bounded;
  }
  std::memset(s.block_rows + static_cast<std::size_t>(rows) * M, 0,
              sizeof(float) * static_cast<std::size_t>(padded_rows - rows) * M);
}

// products[r][j] = g for rows 0 .. row_count (a multiple of MR) and every padded centroid:
// MR rows by NR vectors of centroids per step, each lane one product summed over d
// ascending in float (a sum interrupted between chunks of dimensions is stored and resumed
// unchanged). A chunk of a panel (depth_chunk x 64 floats) stays in the first-level cache
// while every row of the block passes it. Only bounds depend on these values.
template <typename V, int MR, int NR>
inline __attribute__((always_inline)) void block_products(const CentroidSearch& s,
                                                          int32_t row_count,
                                                          const char* next,
                                                          std::size_t next_bytes) {
  constexpr int L = lanes_of<V>();
  constexpr int width = NR * L;
  constexpr int32_t depth_chunk = 128;
  const int32_t M = s.M;
  const int32_t padded_k = s.padded_k;
  // The next block's rows are fetched into the second-level cache a few lines per step, so
  // that reading them overlaps the arithmetic instead of following it.
  const int32_t steps = ((M + depth_chunk - 1) / depth_chunk) * (padded_k / width) *
                        (row_count / MR);
  const std::size_t lines = (next_bytes + 63) / 64;
  const std::size_t lines_per_step = (lines + steps - 1) / steps;
  std::size_t line = 0;
  for (int32_t d0 = 0; d0 < M; d0 += depth_chunk) {
    const int32_t d1 = M - d0 < depth_chunk ? M : d0 + depth_chunk;
    for (int32_t j0 = 0; j0 < padded_k; j0 += width) {
      const float* panel = s.centroids_t + panel_index(j0, d0, M);
      for (int32_t r = 0; r < row_count; r += MR) {
        for (std::size_t q = 0; q < lines_per_step && line < lines; ++q, ++line) {
          __builtin_prefetch(next + 64 * line, 0, 2);
        }
        if (s.panel_skipped[(r / MR) * (padded_k / width) + j0 / width]) continue;
        const float* x = s.block_rows + static_cast<std::size_t>(r) * M;
        float* out = s.products + static_cast<std::size_t>(r) * padded_k + j0;
        V acc[MR][NR];
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 8
          for (int n = 0; n < NR; ++n) {
            if (d0 == 0) {
              acc[i][n] = V{};
            } else {
              std::memcpy(&acc[i][n], out + static_cast<std::size_t>(i) * padded_k + n * L,
                          sizeof(V));
            }
          }
        const float* c = panel;
        for (int32_t d = d0; d < d1; ++d, c += centroid_padding) {
          V column[NR];
#pragma GCC unroll 8
          for (int n = 0; n < NR; ++n) std::memcpy(&column[n], c + n * L, sizeof(V));
#pragma GCC unroll 8
          for (int i = 0; i < MR; ++i) {
            const float value = x[static_cast<std::size_t>(i) * M + d];
#pragma GCC unroll 8
            for (int n = 0; n < NR; ++n) acc[i][n] += value * column[n];
          }
        }
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 8
          for (int n = 0; n < NR; ++n)
            std::memcpy(out + static_cast<std::size_t>(i) * padded_k + n * L, &acc[i][n],
                        sizeof(V));
      }
    }
  }
}

// The candidates of row i of the block: every centroid with h~ - m <= min (h~ + m) over the
// panels not ruled out for its row group, into `out` (room for k) in ascending order of |c|;
// returns their number.
template <typename V, int MR, int width>
inline __attribute__((always_inline)) int32_t row_candidates(const CentroidSearch& s,
                                                             int32_t i, int32_t* out) {
  constexpr int L = lanes_of<V>();
  const int32_t padded_k = s.padded_k;
  const uint8_t* skipped = s.panel_skipped + (i / MR) * (padded_k / width);
  const float* g = s.products + static_cast<std::size_t>(i) * padded_k;
  const double square = s.row_square[i];
  const float norm = static_cast<float>(std::sqrt(square));
  const float own = static_cast<float>(1.01 * 2.1 * (s.M + 2) * unit_double * square);
  // Estimate h~ and margin m of the L centroids from j on; both scans below use them.
  const auto estimate = [&](int32_t j, V& h, V& m) {
    V product, n, a, b;
    std::memcpy(&product, g + j, sizeof product);
    std::memcpy(&n, s.norm_f + j, sizeof n);
    std::memcpy(&a, s.margin_constant + j, sizeof a);
    std::memcpy(&b, s.margin_per_norm + j, sizeof b);
    h = n - (product + product);
    m = (a + norm * b) + own;
  };
  V lowest_upper = V{} + std::numeric_limits<float>::infinity();
  for (int32_t j = 0; j < padded_k; j += L) {
    if (skipped[j / width]) continue;
    V h, m;
    estimate(j, h, m);
    const V upper = h + m;
    lowest_upper = upper < lowest_upper ? upper : lowest_upper;
  }
  float bound = lowest_upper[0];
  for (int l = 1; l < L; ++l) bound = lowest_upper[l] < bound ? lowest_upper[l] : bound;

  int32_t count = 0;
  for (int32_t j = 0; j < padded_k; j += L) {
    if (skipped[j / width]) continue;
    V h, m;
    estimate(j, h, m);
    const auto inside = (h - m) <= bound;
    // Few lanes qualify: test the whole vector at once before looking at lanes.
    uint64_t words[sizeof(inside) / sizeof(uint64_t)];
    std::memcpy(words, &inside, sizeof inside);
    uint64_t any = 0;
    for (uint64_t word : words) any |= word;
    if (any == 0) continue;
    for (int l = 0; l < L; ++l) {
      if (inside[l]) out[count++] = s.order[j + l];
    }
  }
  return count;
}

// Labels of rows r0 .. r0 + rows (x is row r0): products, candidates, and exact distances
// where a row has more than one candidate. A row outside the bounds gets every centroid.
template <typename V, typename DV, typename FV, int MR, int NR>
inline __attribute__((always_inline)) void block_labels(CentroidSearch& s, const double* data,
                                                        const double* centroids, int32_t r0,
                                                        int32_t rows, int32_t* labels,
                                                        CandidateFinder find) {
  const int32_t padded_rows = round_up(rows, MR);
  prepare_rows<DV, FV>(s, data + static_cast<std::size_t>(r0) * s.M, rows, padded_rows);
  rule_out_far_panels(s, data, centroids, r0, rows, labels, MR, NR * lanes_of<V>());
  const int32_t next_rows = s.N - (r0 + rows) < row_block ? s.N - (r0 + rows) : row_block;
  block_products<V, MR, NR>(
      s, padded_rows,
      reinterpret_cast<const char*>(data + static_cast<std::size_t>(r0 + rows) * s.M),
      sizeof(double) * static_cast<std::size_t>(next_rows) * s.M);
  collect_candidates(s, data, centroids, r0, rows, labels, find);
}

// The candidate scan of the AVX-512 products, for collect_candidates.
__attribute__((target("avx512f,avx512vl"))) int32_t row_candidates_avx512(const CentroidSearch& s,
                                                                           int32_t i,
                                                                           int32_t* out) {
  return row_candidates<floats8, 6, 16>(s, i, out);
}

}  // namespace

// With AVX-512 the products take 8-lane vectors too, in 6 rows x 2 vectors (the 32 vector
// registers hold the 12 sums), and rows are rounded 4 values at a time: on the machine this
// was tuned on, 16-lane products ran no faster than two 8-lane ones, 16-centroid panels rule
// out more far centroids than 64-centroid ones, and 8-wide double-to-float conversions
// were slower than two 4-wide ones (whole runs: 6 x 2 about 1.1 times as fast as 4 x 2 of 8
// lanes, and about 1.3 times as fast as 6 x 4 of 16 lanes).
__attribute__((target("avx512f,avx512vl"))) void block_labels_float_avx512(
    CentroidSearch& s, const double* data, const double* centroids, int32_t r0, int32_t rows,
    int32_t* labels) {
  block_labels<floats8, doubles4, floats4, 6, 2>(s, data, centroids, r0, rows, labels,
                                                 row_candidates_avx512);
}

}  // namespace centroid_search
}  // namespace plumo
