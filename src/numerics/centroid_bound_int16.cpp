// SPDX-License-Identifier: Apache-2.0
// The 16-bit integer bound of the nearest-centroid search: rows and centroids, centred on
// the centroids' mean, quantized to 16-bit integers with powers of two, whose inner products
// are exact in 32-bit lanes: VPDPWSSD on the avx512vnni path (below), VPMADDWD and VPADDD on
// the avx2 and baseline paths (centroid_bound_int16_pairs.inc).
//
// Contract (see centroid_search.hpp): for every bounded row x and centroid c,
// |D_exact - |x - t|^2 - h~| <= m, with h~ and m as derived below; the labels then come
// from exact distances of the candidates. The margin relies on every value being finite
// with magnitude <= 2^40 and M <= 2^16 (checked by the caller for centroids, by
// prepare_rows_quantized for rows), on round-to-nearest conversions, and on no partial sum
// of an integer product leaving a 32-bit lane (quantized_limit).
//
// The products come from 16-bit integers, whose dot products are exact. Let t be the mean
// of the centroids (any t would do: x - c = (x - t) - (c - t)), a = x - t and b = c - t,
// rounded to double (relative error v each). Each is quantized with a power of two:
// â_d = rint(a_d s_x), ĉ_d = rint(b_d s_c), s_x = 2^e_x chosen per row and s_c = 2^e_c
// per pass so that |â_d|, |ĉ_d| <= Q, with 2 ceil(M / 2) Q^2 < 2^31: P = â.ĉ and every
// partial sum of it fit a 32-bit lane, so P is exact. With
// α = â / s_x, β = ĉ / s_c, |α_d - a_d| <= 0.5 / s_x + v |a_d| (same for c), and
//   |2 a.b - 2 α.β| <= (1 + 5v) T + 4.02 v |a| |b|,  T = (|ĉ|_1 + |â|_1 + M') / (s_x s_c)
// (from a.b - α.β = (a - α).b + α.(b - β) and |b|_1 <= (1 + 2v)(|ĉ|_1 + M'/2) / s_c;
// M' = 2 ceil(M / 2)). Then g~ = fl32(P) 2^-(e_x + e_c) (the scaling is exact: the
// exponents are clamped to [-60, 60]) and h~ = fl32(fl32(B) - 2 g~), B = |b|^2 in double.
// With N_x >= max(|a|, |α|) and N_c >= max(|b|, |β|), the same steps as for the float
// products ((b) to (f) in centroid_bound_float.cpp, now with |α| |β| for |x| |c| and the
// exact distance's rounding bounded by 2.03 (M + 2) v (|a|^2 + B)) give
// |D_exact - |a|^2 - h~| <= m with
//   m = 1.01 [T + 3.1 u B + 6.1 u N_x N_c + 2.1 (M + 2) v |a|^2] + 2^-120,
// the absolute term covering underflow in float; the per-row parts (N_x, 1 / s_x and the
// row's own part) and per-centroid parts (1.01 |ĉ|_1 / s_c and the rest) are evaluated as
// for the float products, each coefficient raised by 1 %. For a typical tile m is about
// 0.02, and integer products run about twice as fast as float ones on 512-bit registers.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "numerics/centroid_search.hpp"

namespace plumo {
namespace centroid_search {

namespace {

// The largest 16-bit magnitude Q with pairs * 2 * Q^2 < 2^31, so that no partial sum of an
// integer product can overflow a 32-bit lane.
double quantized_limit(int32_t pairs) {
  return std::min(32767.0, std::floor(std::sqrt(2147483647.0 / (2.0 * pairs))));
}

// e with largest * 2^e <= limit (the largest such e up to the clamp to [-60, 60], which
// keeps 2^-(e_x + e_c) a normal float).
int32_t scale_exponent(double largest, double limit) {
  if (!(largest >= 0x1p-70)) return 60;  // tiny or zero: even 2^60 keeps it below the limit
  int32_t e = std::ilogb(limit) - std::ilogb(largest);  // off by at most one
  while (std::ldexp(largest, e) > limit) --e;
  while (std::ldexp(largest, e + 1) <= limit) ++e;
  return std::max(-60, std::min(60, e));
}

}  // namespace

// The centroids quantized around their mean t, in panels, and their parts of the margin.
void prepare_centroids_int16(CentroidSearch& s, const double* centroids, int32_t panel) {
  const int32_t M = s.M;
  double* t = s.shift;
  for (int32_t d = 0; d < M; ++d) t[d] = 0.0;
  for (int32_t j = 0; j < s.k; ++j) {
    const double* c = centroids + static_cast<std::size_t>(j) * M;
    for (int32_t d = 0; d < M; ++d) t[d] += c[d];
  }
  double largest = 0.0;
  for (int32_t d = 0; d < M; ++d) t[d] = t[d] / s.k;
  for (int32_t j = 0; j < s.k; ++j) {
    const double* c = centroids + static_cast<std::size_t>(j) * M;
    for (int32_t d = 0; d < M; ++d) largest = std::max(largest, std::fabs(c[d] - t[d]));
  }
  const int32_t pairs = s.pairs_of_dims;
  const double limit = quantized_limit(pairs);
  const int32_t e_c = scale_exponent(largest, limit);
  s.centroid_exponent = e_c;
  const double scale = std::ldexp(1.0, e_c);
  for (int32_t p = 0; p < s.k; ++p) {
    const double* c = centroids + static_cast<std::size_t>(s.order[p]) * M;
    double centred_square = 0.0;
    int64_t magnitude = 0, quantized_square = 0;
    for (int32_t q = 0; q < pairs; ++q) {
      int32_t values[2] = {0, 0};
      for (int h = 0; h < 2 && 2 * q + h < M; ++h) {
        const double b = c[2 * q + h] - t[2 * q + h];
        centred_square += b * b;
        values[h] = static_cast<int32_t>(std::nearbyint(b * scale));
        magnitude += std::abs(values[h]);
        quantized_square += static_cast<int64_t>(values[h]) * values[h];
      }
      s.centroids_q[pair_index(p, q, pairs, panel)] =
          static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(values[0])) |
                               (static_cast<uint32_t>(static_cast<uint16_t>(values[1])) << 16));
    }
    const double norm = std::max(std::sqrt(centred_square),
                                 std::sqrt(static_cast<double>(quantized_square)) / scale);
    s.norm_f[p] = static_cast<float>(centred_square);
    s.margin_constant[p] = static_cast<float>(1.01 * 3.1 * unit_float * centred_square);
    s.margin_per_norm[p] = static_cast<float>(1.01 * 6.1 * unit_float * norm * (1.0 + 0x1p-20));
    s.margin_per_weight[p] = static_cast<float>(1.01 * static_cast<double>(magnitude) / scale);
  }
  for (int32_t p = s.k; p < s.padded_k; ++p) {
    for (int32_t q = 0; q < pairs; ++q) s.centroids_q[pair_index(p, q, pairs, panel)] = 0;
  }
}

namespace {
// Values 0 .. full (a multiple of 8) of a row quantized, out[d] = rint((row[d] - t[d]) *
// scale), with the sums of |out[d]| and out[d]^2 added to the totals. The sums are exact
// integers, so the paths may convert their own way: with AVX-512 8 values at once, with
// AVX2 4, otherwise 2, all rounding to nearest as the default rounding mode does.
typedef void (*ValueQuantizer)(const double* row, const double* t, double scale, int32_t full,
                               int16_t* out, int64_t* magnitude_total,
                               int64_t* quantized_square_total);

__attribute__((target("avx512f,avx512vl,avx512bw"))) void quantize_values_avx512(
    const double* row, const double* t, double scale, int32_t full, int16_t* out,
    int64_t* magnitude_total, int64_t* quantized_square_total) {
  __m256i magnitude = _mm256_setzero_si256(), quantized_square = _mm256_setzero_si256();
  for (int32_t d = 0; d < full; d += 8) {
    doubles8 value, shift;
    std::memcpy(&value, row + d, sizeof value);
    std::memcpy(&shift, t + d, sizeof shift);
    const doubles8 c = (value - shift) * scale;  // exact: a power of two
    __m512d scaled;
    std::memcpy(&scaled, &c, sizeof scaled);
    // Rounds to nearest, as the default rounding mode does for every conversion here.
    const __m256i q = _mm512_maskz_cvtpd_epi32(0xff, scaled);
    magnitude = _mm256_add_epi32(magnitude, _mm256_abs_epi32(q));
    quantized_square = _mm256_add_epi32(quantized_square, _mm256_mullo_epi32(q, q));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + d), _mm256_cvtepi32_epi16(q));
  }
  int32_t lanes[8], squares[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), magnitude);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(squares), quantized_square);
  for (int l = 0; l < 8; ++l) {
    *magnitude_total += lanes[l];
    *quantized_square_total += squares[l];
  }
}

// The packed 16-bit values of quantize_values_sse2 and _avx2 stored, eight at a time, and
// their totals. Sums of 16-bit pairs in 32-bit lanes: |q| <= Q keeps the squares below 2^31
// (as for the products) and the magnitudes below M Q < 2^31.
struct PackedTotals {
  __m128i magnitude = _mm_setzero_si128();
  __m128i quantized_square = _mm_setzero_si128();

  [[gnu::always_inline]] inline void add(__m128i packed, int16_t* out) {
    const __m128i sign = _mm_srai_epi16(packed, 15);
    const __m128i absolute = _mm_sub_epi16(_mm_xor_si128(packed, sign), sign);
    magnitude = _mm_add_epi32(magnitude, _mm_madd_epi16(absolute, _mm_set1_epi16(1)));
    quantized_square = _mm_add_epi32(quantized_square, _mm_madd_epi16(packed, packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
  }

  [[gnu::always_inline]] inline void add_to(int64_t* magnitude_total,
                                             int64_t* quantized_square_total) const {
    int32_t lanes[4], squares[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), magnitude);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(squares), quantized_square);
    for (int l = 0; l < 4; ++l) {
      *magnitude_total += lanes[l];
      *quantized_square_total += squares[l];
    }
  }
};

// Exact scaling by a power of two; every conversion rounds to nearest, as the default mode
// does. Four values to a conversion:
__attribute__((target("avx2"))) void quantize_values_avx2(
    const double* row, const double* t, double scale, int32_t full, int16_t* out,
    int64_t* magnitude_total, int64_t* quantized_square_total) {
  const __m256d factor = _mm256_set1_pd(scale);
  PackedTotals totals;
  for (int32_t d = 0; d < full; d += 8) {
    __m128i q[2];
    for (int h = 0; h < 2; ++h) {
      const __m256d value = _mm256_loadu_pd(row + d + 4 * h);
      const __m256d shift = _mm256_loadu_pd(t + d + 4 * h);
      q[h] = _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_sub_pd(value, shift), factor));
    }
    totals.add(_mm_packs_epi32(q[0], q[1]), out + d);
  }
  totals.add_to(magnitude_total, quantized_square_total);
}

// and two.
void quantize_values_sse2(const double* row, const double* t, double scale, int32_t full,
                          int16_t* out, int64_t* magnitude_total,
                          int64_t* quantized_square_total) {
  const __m128d factor = _mm_set1_pd(scale);
  PackedTotals totals;
  for (int32_t d = 0; d < full; d += 8) {
    __m128i q[4];
    for (int h = 0; h < 4; ++h) {
      const __m128d value = _mm_loadu_pd(row + d + 2 * h);
      const __m128d shift = _mm_loadu_pd(t + d + 2 * h);
      q[h] = _mm_cvtpd_epi32(_mm_mul_pd(_mm_sub_pd(value, shift), factor));
    }
    totals.add(_mm_packs_epi32(_mm_unpacklo_epi64(q[0], q[1]), _mm_unpacklo_epi64(q[2], q[3])),
               out + d);
  }
  totals.add_to(magnitude_total, quantized_square_total);
}

namespace rows_avx512 {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw")
#endif
#include "numerics/centroid_bound_int16_rows.inc"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace rows_avx512

// acc += the sums of the products of the 16-bit pairs of a and b, lane by lane (VPDPWSSD).
// Written out so that the compiler keeps every sum in its register: with the intrinsic,
// GCC 12 copies each sum out and back on every step.
__attribute__((always_inline, target("avx512f,avx512vnni"))) inline __m512i multiply_add_pairs(
    __m512i acc, __m512i a, __m512i b) {
  __asm__("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  return acc;
}

// products[r][j] = g~ for rows 0 .. row_count (a multiple of MR) and every padded centroid:
// MR rows by NR vectors of 16 centroids, every pair of dimensions one VPDPWSSD per vector.
template <int MR, int NR>
__attribute__((always_inline, target("avx512f,avx512vl,avx512bw,avx512vnni"))) inline void
block_products_quantized(const CentroidSearch& s, int32_t row_count) {
  constexpr int32_t width = 16 * NR;
  const int32_t pairs = s.pairs_of_dims;
  const int32_t padded_k = s.padded_k;
  const int32_t* rows_q = reinterpret_cast<const int32_t*>(s.block_rows_q);
  for (int32_t j0 = 0; j0 < padded_k; j0 += width) {
    const int32_t* panel = s.centroids_q + pair_index(j0, 0, pairs, centroid_padding);
    for (int32_t r = 0; r < row_count; r += MR) {
      if (s.panel_skipped[(r / MR) * (padded_k / width) + j0 / width]) continue;
      const int32_t* x = rows_q + static_cast<std::size_t>(r) * pairs;
      __m512i acc[MR][NR];
#pragma GCC unroll 16
      for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
        for (int n = 0; n < NR; ++n) acc[i][n] = _mm512_setzero_si512();
      const int32_t* c = panel;
      for (int32_t q = 0; q < pairs; ++q, c += centroid_padding) {
        __m512i column[NR];
#pragma GCC unroll 4
        for (int n = 0; n < NR; ++n) column[n] = _mm512_loadu_si512(c + 16 * n);
#pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
          const __m512i word = _mm512_set1_epi32(x[static_cast<std::size_t>(i) * pairs + q]);
#pragma GCC unroll 4
          for (int n = 0; n < NR; ++n) acc[i][n] = multiply_add_pairs(acc[i][n], word, column[n]);
        }
      }
      // The estimates of the block's rows: h~ - m kept for the candidate scan, the lowest
      // h~ + m per lane carried along.
      float* out = s.products + static_cast<std::size_t>(r) * padded_k + j0;
      __m512 square[NR], constant[NR], per_norm[NR], per_weight[NR];
#pragma GCC unroll 4
      for (int n = 0; n < NR; ++n) {
        square[n] = _mm512_loadu_ps(s.norm_f + j0 + 16 * n);
        constant[n] = _mm512_loadu_ps(s.margin_constant + j0 + 16 * n);
        per_norm[n] = _mm512_loadu_ps(s.margin_per_norm + j0 + 16 * n);
        per_weight[n] = _mm512_loadu_ps(s.margin_per_weight + j0 + 16 * n);
      }
#pragma GCC unroll 16
      for (int i = 0; i < MR; ++i) {
        const __m512 scale = _mm512_set1_ps(s.row_scale[r + i]);
        const __m512 norm = _mm512_set1_ps(s.row_norm[r + i]);
        const __m512 weight = _mm512_set1_ps(s.row_weight[r + i]);
        const __m512 own = _mm512_set1_ps(s.row_constant[r + i]);
        float* upper_lanes = s.row_upper + 16 * static_cast<std::size_t>(r + i);
        __m512 lowest = _mm512_loadu_ps(upper_lanes);
#pragma GCC unroll 4
        for (int n = 0; n < NR; ++n) {
          const __m512 g = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xffff, acc[i][n]), scale);
          const __m512 h = _mm512_sub_ps(square[n], _mm512_add_ps(g, g));
          const __m512 m = _mm512_add_ps(
              _mm512_add_ps(_mm512_add_ps(constant[n], _mm512_mul_ps(norm, per_norm[n])),
                            _mm512_mul_ps(weight, per_weight[n])),
              own);
          lowest = _mm512_maskz_min_ps(0xffff, lowest, _mm512_add_ps(h, m));
          _mm512_storeu_ps(out + static_cast<std::size_t>(i) * padded_k + 16 * n,
                           _mm512_sub_ps(h, m));
        }
        _mm512_storeu_ps(upper_lanes, lowest);
      }
    }
  }
}

// The candidates of row i of the block from the stored h~ - m and the lowest h~ + m, as
// row_candidates finds them.
template <int MR, int width>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512vnni"))) int32_t
row_candidates_quantized(const CentroidSearch& s, int32_t i, int32_t* out) {
  const int32_t padded_k = s.padded_k;
  const uint8_t* skipped = s.panel_skipped + (i / MR) * (padded_k / width);
  const float* lower = s.products + static_cast<std::size_t>(i) * padded_k;
  float lowest = s.row_upper[16 * i];
  for (int l = 1; l < 16; ++l) lowest = std::min(lowest, s.row_upper[16 * i + l]);
  const __m512 bound = _mm512_set1_ps(lowest);
  int32_t count = 0;
  for (int32_t j = 0; j < padded_k; j += 16) {
    if (skipped[j / width]) continue;
    uint32_t inside = _mm512_cmp_ps_mask(_mm512_loadu_ps(lower + j), bound, _CMP_LE_OQ);
    while (inside != 0) {
      out[count++] = s.order[j + __builtin_ctz(inside)];
      inside &= inside - 1;
    }
  }
  return count;
}

constexpr int quantized_rows = 6;     // MR of the integer products
constexpr int quantized_vectors = 2;  // NR
// A panel of the products must lie within one panel of the quantized copy, and a row group
// within a block.
static_assert(centroid_padding % (16 * quantized_vectors) == 0, "panels must nest");
static_assert(row_block % quantized_rows == 0, "row groups must fill a block");

__attribute__((target("avx512f,avx512vl,avx512bw,avx512vnni"))) int32_t
row_candidates_avx512vnni(const CentroidSearch& s, int32_t i, int32_t* out) {
  return row_candidates_quantized<quantized_rows, 16 * quantized_vectors>(s, i, out);
}

}  // namespace

__attribute__((target("avx512f,avx512vl,avx512bw,avx512vnni"))) void
block_labels_int16_avx512vnni(CentroidSearch& s, const double* data, const double* centroids,
                              int32_t r0, int32_t rows, int32_t* labels) {
  constexpr int MR = quantized_rows, NR = quantized_vectors;
  const int32_t padded_rows = round_up(rows, MR);
  rows_avx512::prepare_rows_quantized<doubles8, quantize_values_avx512>(
      s, data + static_cast<std::size_t>(r0) * s.M, rows, padded_rows);
  rule_out_far_panels(s, data, centroids, r0, rows, labels, MR, 16 * NR);
  // Unlike the float kernels', these products leave the next block's rows to the hardware
  // prefetcher: fetching them by hand here was measured slower.
  block_products_quantized<MR, NR>(s, padded_rows);
  collect_candidates(s, data, centroids, r0, rows, labels, row_candidates_avx512vnni);
}

namespace {

namespace pairs_avx2 {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define PAIR_LANES 8
#include "numerics/centroid_bound_int16_pairs.inc"
#undef PAIR_LANES
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace pairs_avx2

namespace pairs_sse2 {
#define PAIR_LANES 4
#include "numerics/centroid_bound_int16_pairs.inc"
#undef PAIR_LANES
}  // namespace pairs_sse2

}  // namespace

void block_labels_int16_avx2(CentroidSearch& s, const double* data, const double* centroids,
                             int32_t r0, int32_t rows, int32_t* labels) {
  pairs_avx2::block_labels(s, data, centroids, r0, rows, labels);
}

void block_labels_int16_sse2(CentroidSearch& s, const double* data, const double* centroids,
                             int32_t r0, int32_t rows, int32_t* labels) {
  pairs_sse2::block_labels(s, data, centroids, r0, rows, labels);
}

}  // namespace centroid_search
}  // namespace plumo
