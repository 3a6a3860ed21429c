// SPDX-License-Identifier: Apache-2.0
// Internal to the nearest-centroid search: the working record of the bounded search, the
// limits and layouts its margins are derived for, and the steps that every bound shares.
// nearest_centroid.cpp holds the entry, the exact distances and the settling of candidates;
// centroid_bound_float.cpp and centroid_bound_int16.cpp each bound the distances of a block
// of rows, one with single-precision products, one with exact 16-bit integer products.
//
// The contract of a bound: for a row x and a centroid c it gives an estimate h~ and a
// margin m in float with |D_exact - R - h~| <= m, where D_exact is the exact squared
// distance as the one-centroid loop computes it and R a value common to all centroids of
// the row. A centroid is a candidate when h~ - m <= min over the row's centroids of h~ + m;
// every exact minimum is then a candidate, and the exact distances of the candidates decide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "numerics/nearest_centroid.hpp"
#include "numerics/page_storage.hpp"

namespace plumo {

struct CentroidSearch {
  int32_t N = 0;
  int32_t M = 0;
  int32_t k = 0;
  int32_t padded_k = 0;
  float* block_rows = nullptr;       // row_block x M: the rows of a block, rounded to float
  float* centroids_t = nullptr;      // centroids rounded to float, in panels (see panel_index)
  float* products = nullptr;         // row_block x padded_k: g for the rows of a block
  float* norm_f = nullptr;           // padded_k: |c|^2 in float; +inf for the padding
  float* margin_constant = nullptr;  // padded_k: the part of m without |x|
  float* margin_per_norm = nullptr;  // padded_k: the coefficient of |x| in m
  int32_t* order = nullptr;          // k: centroid at each position, by ascending |c|
  double* sorted_norm = nullptr;     // k: |c| at each position
  double* centroid_square = nullptr; // k: |c|^2 of each centroid
  double* row_limit = nullptr;       // row_block: an exact distance of each row, or +inf
  int32_t* limit_rows = nullptr;     // row_block, with limit_centroids: the pairs for it
  int32_t* limit_centroids = nullptr;
  double* limit_dists = nullptr;
  uint8_t* panel_skipped = nullptr;  // row_block / 4 x padded_k / 8: far panels per row group
  double* row_square = nullptr;      // row_block: |x|^2 of the rows of a block
  uint8_t* row_bounded = nullptr;    // row_block: 1 when the row's values allow the bounds
  // The integer form of the bounds (see centroid_bound_int16.cpp).
  int32_t pairs_of_dims = 0;             // ceil(M / 2): the 16-bit pairs a 32-bit word holds
  double* shift = nullptr;               // M: t, the mean of the centroids
  int16_t* block_rows_q = nullptr;       // row_block x 2 pairs_of_dims: rows quantized
  int32_t* centroids_q = nullptr;        // quantized centroids in panels, a pair per word
  float* margin_per_weight = nullptr;    // padded_k: the coefficient of 1 / s_x in m
  float* row_norm = nullptr;             // row_block: N_x
  float* row_weight = nullptr;           // row_block: 1 / s_x
  float* row_scale = nullptr;            // row_block: 1 / (s_x s_c)
  float* row_constant = nullptr;         // row_block: the part of m that is the row's own
  float* row_upper = nullptr;            // row_block x 16: lowest h~ + m per lane so far
  int32_t centroid_exponent = 0;         // e_c, s_c = 2^e_c
  // Pending (row, centroid) pairs whose exact distances decide labels: rows ascending, a
  // row's pairs consecutive (in ascending centroid order for a row outside the bounds).
  // Room for pair_capacity pairs.
  int32_t pair_capacity = 0;
  int32_t pairs = 0;
  int32_t* pair_rows = nullptr;
  int32_t* pair_centroids = nullptr;
  double* pair_dists = nullptr;
  int64_t exact_count = 0;
  int64_t product_count = 0;  // (row, centroid) products of the latest search, padding included
  ArrayBlock arrays;          // holds every array above
};

namespace centroid_search {

typedef float floats8 __attribute__((vector_size(32)));
typedef float floats4 __attribute__((vector_size(16)));
typedef double doubles8 __attribute__((vector_size(64)));
typedef double doubles4 __attribute__((vector_size(32)));

// Magnitude up to which the bounds are derived; beyond it, or for NaN, exact distances.
constexpr double largest_bounded_value = 0x1p40;
// Dimensions up to which the bounds are derived ((M + 2) u stays below 0.004).
constexpr int32_t most_bounded_dims = 1 << 16;
// Rows whose products are computed together: a multiple of every kernel's row count, small
// enough that the rows (in float) and their products stay in the second-level cache, and
// below the 76 patches of a tile's patch row, so that the row one block back is a patch
// overlapping this one (see rule_out_far_panels).
constexpr int32_t row_block = 72;
// Centroids padded to a multiple of 64, the panel width of their float copy; every kernel's
// panel (8 or 16 centroids) divides it.
constexpr int32_t centroid_padding = 64;

constexpr double unit_float = 0x1p-24;
constexpr double unit_double = 0x1p-53;

inline int32_t round_up(int32_t value, int32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Centroid j, dimension d in the float copy: panels of 64 centroids, each M x 64, so that
// the kernels stream one panel through memory in order.
inline std::size_t panel_index(int32_t j, int32_t d, int32_t M) {
  return (static_cast<std::size_t>(j / centroid_padding) * M + d) * centroid_padding +
         j % centroid_padding;
}

// Quantized centroid at position p, dimensions 2q and 2q + 1 in one word: panels of
// `panel` centroids (the width a kernel reads, dividing 64), each ceil(M / 2) x panel words,
// so that a kernel streams its panel through memory in order.
inline std::size_t pair_index(int32_t p, int32_t q, int32_t pairs, int32_t panel) {
  return (static_cast<std::size_t>(p / panel) * pairs + q) * panel + p % panel;
}

// Panel widths of centroids_q for the integer product kernels of each path.
constexpr int32_t int16_panel_avx512vnni = centroid_padding;
constexpr int32_t int16_panel_avx2 = 16;
constexpr int32_t int16_panel_sse2 = 8;

// Sets, in ascending order of |c| (position p holds centroid order[p], already sorted), the
// per-centroid parts of a bound's margin and its copy of the centroids.
void prepare_centroids_float(CentroidSearch& s, const double* centroids);
void prepare_centroids_int16(CentroidSearch& s, const double* centroids, int32_t panel);

// Exact distances of `count` (row, centroid) pairs, each in the order of the one-centroid
// loop.
void exact_pair_distances(const double* data, int32_t M, const double* centroids,
                          const int32_t* rows, const int32_t* cents, int32_t count,
                          double* out);

// Marks the panels of `width` centroids that no row of a group of `group` rows needs (see
// nearest_centroid.cpp); the rows' |x|^2 and row_bounded must be set.
void rule_out_far_panels(CentroidSearch& s, const double* data, const double* centroids,
                         int32_t r0, int32_t rows, const int32_t* labels, int group,
                         int width);

// The candidates of row i of the block, into `out` (room for k), centroid indices in
// ascending order of |c|; returns their number.
typedef int32_t (*CandidateFinder)(const CentroidSearch& s, int32_t i, int32_t* out);

// Each row of the block with one candidate takes it; the others join the pending pairs.
void collect_candidates(CentroidSearch& s, const double* data, const double* centroids,
                        int32_t r0, int32_t rows, int32_t* labels, CandidateFinder find);

// Labels (or pending pairs) of rows r0 .. r0 + rows, one form per vector path: the float
// bound for avx512, the integer bound for the others.
void block_labels_float_avx512(CentroidSearch& s, const double* data, const double* centroids,
                               int32_t r0, int32_t rows, int32_t* labels);
void block_labels_int16_sse2(CentroidSearch& s, const double* data, const double* centroids,
                             int32_t r0, int32_t rows, int32_t* labels);
void block_labels_int16_avx2(CentroidSearch& s, const double* data, const double* centroids,
                             int32_t r0, int32_t rows, int32_t* labels);
void block_labels_int16_avx512vnni(CentroidSearch& s, const double* data,
                                   const double* centroids, int32_t r0, int32_t rows,
                                   int32_t* labels);

}  // namespace centroid_search

}  // namespace plumo
