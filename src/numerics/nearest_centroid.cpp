#include "numerics/nearest_centroid.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <immintrin.h>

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

// ---------------------------------------------------------------- bounded search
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

namespace {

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

int32_t round_up(int32_t value, int32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

template <typename T>
T* aligned_array(std::size_t count) {
  const std::size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
  T* array = static_cast<T*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
  if (array == nullptr) throw std::bad_alloc();
  std::memset(static_cast<void*>(array), 0, bytes == 0 ? 64 : bytes);
  return array;
}

}  // namespace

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
  // The integer form of the bounds (see "integer products" below).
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
};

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
  s->block_rows = aligned_array<float>(row_block * dims);
  s->centroids_t = aligned_array<float>(dims * padded);
  s->products = aligned_array<float>(row_block * padded);
  s->norm_f = aligned_array<float>(padded);
  s->margin_constant = aligned_array<float>(padded);
  s->margin_per_norm = aligned_array<float>(padded);
  s->order = aligned_array<int32_t>(static_cast<std::size_t>(k));
  s->sorted_norm = aligned_array<double>(static_cast<std::size_t>(k));
  s->centroid_square = aligned_array<double>(static_cast<std::size_t>(k));
  s->row_limit = aligned_array<double>(row_block);
  s->limit_rows = aligned_array<int32_t>(row_block);
  s->limit_centroids = aligned_array<int32_t>(row_block);
  s->limit_dists = aligned_array<double>(row_block);
  s->panel_skipped =
      aligned_array<uint8_t>(static_cast<std::size_t>(row_block / 4) * (padded / 8));
  s->row_square = aligned_array<double>(row_block);
  s->row_bounded = aligned_array<uint8_t>(row_block);
  s->pair_rows = aligned_array<int32_t>(pairs);
  s->pair_centroids = aligned_array<int32_t>(pairs);
  s->pair_dists = aligned_array<double>(pairs);
  s->pairs_of_dims = (M + 1) / 2;
  const std::size_t pair_count = static_cast<std::size_t>(s->pairs_of_dims);
  s->shift = aligned_array<double>(dims);
  s->block_rows_q = aligned_array<int16_t>(row_block * 2 * pair_count);
  s->centroids_q = aligned_array<int32_t>(pair_count * padded);
  s->margin_per_weight = aligned_array<float>(padded);
  s->row_norm = aligned_array<float>(row_block);
  s->row_weight = aligned_array<float>(row_block);
  s->row_scale = aligned_array<float>(row_block);
  s->row_constant = aligned_array<float>(row_block);
  s->row_upper = aligned_array<float>(row_block * 16);
  return s;
}

void centroid_search_release(CentroidSearch* s) {
  if (s == nullptr) return;
  std::free(s->block_rows);
  std::free(s->centroids_t);
  std::free(s->products);
  std::free(s->norm_f);
  std::free(s->margin_constant);
  std::free(s->margin_per_norm);
  std::free(s->order);
  std::free(s->sorted_norm);
  std::free(s->centroid_square);
  std::free(s->row_limit);
  std::free(s->limit_rows);
  std::free(s->limit_centroids);
  std::free(s->limit_dists);
  std::free(s->panel_skipped);
  std::free(s->row_square);
  std::free(s->row_bounded);
  std::free(s->pair_rows);
  std::free(s->pair_centroids);
  std::free(s->pair_dists);
  std::free(s->shift);
  std::free(s->block_rows_q);
  std::free(s->centroids_q);
  std::free(s->margin_per_weight);
  std::free(s->row_norm);
  std::free(s->row_weight);
  std::free(s->row_scale);
  std::free(s->row_constant);
  std::free(s->row_upper);
  delete s;
}

int64_t centroid_search_exact_count(const CentroidSearch* search) { return search->exact_count; }

namespace {

// Centroid j, dimension d in the float copy: panels of 64 centroids, each M x 64, so that
// the kernels stream one panel through memory in order.
std::size_t panel_index(int32_t j, int32_t d, int32_t M) {
  return (static_cast<std::size_t>(j / centroid_padding) * M + d) * centroid_padding +
         j % centroid_padding;
}

// Quantized centroid at position p, dimensions 2q and 2q + 1 in one word: panels of 64
// centroids, each (M / 2) x 64 words, the layout of the float copy with pairs for values.
std::size_t pair_index(int32_t p, int32_t q, int32_t pairs) {
  return (static_cast<std::size_t>(p / centroid_padding) * pairs + q) * centroid_padding +
         p % centroid_padding;
}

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

// In ascending order of |c| (position p holds centroid order[p]) and sets the per-centroid
// parts of the margin: for the float products, the centroids rounded to float; for the
// integer products, quantized around their mean. False when a centroid has a value the
// bounds do not cover.
bool prepare_centroids(CentroidSearch& s, const double* centroids, bool quantized) {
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
  if (!quantized) {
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
    return true;
  }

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
      s.centroids_q[pair_index(p, q, pairs)] =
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
    for (int32_t q = 0; q < pairs; ++q) s.centroids_q[pair_index(p, q, pairs)] = 0;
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

// Exact distances of `count` (row, centroid) pairs, four independent sums at a time.
void exact_pair_distances(const double* data, int32_t M, const double* centroids,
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
    }
  }
}

template <int MR, int width>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512vnni"))) int32_t
row_candidates_quantized(const CentroidSearch& s, int32_t i, int32_t* out);

// Each row of the block with one candidate takes it; the others join the pending pairs.
template <typename V, int MR, int width, bool quantized>
inline __attribute__((always_inline)) void collect_candidates(CentroidSearch& s,
                                                              const double* data,
                                                              const double* centroids,
                                                              int32_t r0, int32_t rows,
                                                              int32_t* labels) {
  for (int32_t i = 0; i < rows; ++i) {
    if (s.pairs + s.k > s.pair_capacity) settle_pairs(s, data, centroids, labels);
    int32_t* out = s.pair_centroids + s.pairs;
    int32_t count = s.k;
    if (s.row_bounded[i]) {
      if constexpr (quantized) {
        count = row_candidates_quantized<MR, width>(s, i, out);
      } else {
        count = row_candidates<V, MR, width>(s, i, out);
      }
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

// Labels of rows r0 .. r0 + rows (x is row r0): products, candidates, and exact distances
// where a row has more than one candidate. A row outside the bounds gets every centroid.
template <typename V, typename DV, typename FV, int MR, int NR>
inline __attribute__((always_inline)) void block_labels(CentroidSearch& s, const double* data,
                                                        const double* centroids, int32_t r0,
                                                        int32_t rows, int32_t* labels) {
  const int32_t padded_rows = round_up(rows, MR);
  prepare_rows<DV, FV>(s, data + static_cast<std::size_t>(r0) * s.M, rows, padded_rows);
  rule_out_far_panels(s, data, centroids, r0, rows, labels, MR, NR * lanes_of<V>());
  const int32_t next_rows = s.N - (r0 + rows) < row_block ? s.N - (r0 + rows) : row_block;
  block_products<V, MR, NR>(
      s, padded_rows,
      reinterpret_cast<const char*>(data + static_cast<std::size_t>(r0 + rows) * s.M),
      sizeof(double) * static_cast<std::size_t>(next_rows) * s.M);
  collect_candidates<V, MR, NR * lanes_of<V>(), false>(s, data, centroids, r0, rows, labels);
}

// With AVX-512 the products take 8-lane vectors too, in 6 rows x 2 vectors (the 32 vector
// registers hold the 12 sums), and rows are rounded 4 values at a time: on the machine this
// was tuned on, 16-lane products ran no faster than two 8-lane ones, 16-centroid panels rule
// out more far centroids than 64-centroid ones, and 8-wide double-to-float conversions
// were slower than two 4-wide ones (whole runs: 6 x 2 about 1.1 times as fast as 4 x 2 of 8
// lanes, and about 1.3 times as fast as 6 x 4 of 16 lanes).
__attribute__((target("avx512f,avx512vl"))) void block_labels_avx512(CentroidSearch& s,
                                                                      const double* data,
                                                                      const double* centroids,
                                                                      int32_t r0, int32_t rows,
                                                                      int32_t* labels) {
  block_labels<floats8, doubles4, floats4, 6, 2>(s, data, centroids, r0, rows, labels);
}

// ---------------------------------------------------------------- integer products
//
// With AVX512-VNNI the products come from 16-bit integers instead, whose dot products are
// exact. Let t be the mean of the centroids (any t would do: x - c = (x - t) - (c - t)),
// a = x - t and b = c - t, rounded to double (relative error v each). Each is quantized
// with a power of two: â_d = rint(a_d s_x), ĉ_d = rint(b_d s_c), s_x = 2^e_x chosen per
// row and s_c = 2^e_c per pass so that |â_d|, |ĉ_d| <= Q, with 2 ceil(M / 2) Q^2 < 2^31:
// P = â.ĉ and every partial sum of it fit a 32-bit lane, so P is exact. With
// α = â / s_x, β = ĉ / s_c, |α_d - a_d| <= 0.5 / s_x + v |a_d| (same for c), and
//   |2 a.b - 2 α.β| <= (1 + 5v) T + 4.02 v |a| |b|,  T = (|ĉ|_1 + |â|_1 + M') / (s_x s_c)
// (from a.b - α.β = (a - α).b + α.(b - β) and |b|_1 <= (1 + 2v)(|ĉ|_1 + M'/2) / s_c;
// M' = 2 ceil(M / 2)). Then g~ = fl32(P) 2^-(e_x + e_c) (the scaling is exact: the
// exponents are clamped to [-60, 60]) and h~ = fl32(fl32(B) - 2 g~), B = |b|^2 in double.
// With N_x >= max(|a|, |α|) and N_c >= max(|b|, |β|), the same steps as for the float
// products ((b) to (f) above, now with |α| |β| for |x| |c| and the exact distance's rounding
// bounded by 2.03 (M + 2) v (|a|^2 + B)) give |D_exact - |a|^2 - h~| <= m with
//   m = 1.01 [T + 3.1 u B + 6.1 u N_x N_c + 2.1 (M + 2) v |a|^2] + 2^-120,
// the absolute term covering underflow in float; the per-row parts (N_x, 1 / s_x and the
// row's own part) and per-centroid parts (1.01 |ĉ|_1 / s_c and the rest) are evaluated as
// for the float products, each coefficient raised by 1 %. For a typical tile m is about
// 0.02, and integer products run about twice as fast as float ones on 512-bit registers.

// Quantizes `rows` rows (x is the block's first row) around t into s.block_rows_q (zero
// rows up to `padded_rows`, and for rows outside the bounds), with the rows' parts of the
// margin, |x|^2 for the panel test and whether the bounds cover the row.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512vnni"))) void prepare_rows_quantized(
    CentroidSearch& s, const double* x, int32_t rows, int32_t padded_rows) {
  const int32_t M = s.M;
  const int32_t pairs = s.pairs_of_dims;
  const int32_t full = M - M % 8;
  const double limit = quantized_limit(pairs);
  const double* t = s.shift;
  for (int32_t i = 0; i < rows; ++i) {
    const double* row = x + static_cast<std::size_t>(i) * M;
    int16_t* out = s.block_rows_q + static_cast<std::size_t>(i) * 2 * pairs;
    doubles8 square = {}, centred = {}, largest = {};
    auto inside = doubles8{} == doubles8{};  // all lanes true; false once out of range or NaN
    for (int32_t d = 0; d < full; d += 8) {
      doubles8 value, shift;
      std::memcpy(&value, row + d, sizeof value);
      std::memcpy(&shift, t + d, sizeof shift);
      const doubles8 c = value - shift;
      square += value * value;
      centred += c * c;
      const doubles8 magnitude = c < 0.0 ? -c : c;
      largest = magnitude > largest ? magnitude : largest;
      inside &= (value <= largest_bounded_value) & (value >= -largest_bounded_value);
    }
    double square_total = 0.0, centred_total = 0.0, largest_total = 0.0;
    bool bounded = true;
    for (int l = 0; l < 8; ++l) {
      square_total += square[l];
      centred_total += centred[l];
      largest_total = std::max(largest_total, largest[l]);
      bounded = bounded && inside[l] != 0;
    }
    for (int32_t d = full; d < M; ++d) {
      const double c = row[d] - t[d];
      square_total += row[d] * row[d];
      centred_total += c * c;
      largest_total = std::max(largest_total, std::fabs(c));
      bounded = bounded && std::fabs(row[d]) <= largest_bounded_value;
    }
    s.row_square[i] = square_total;
    s.row_bounded[i] = bounded;
    if (!bounded) {  // every centroid is checked exactly; the estimates are not read
      std::memset(out, 0, sizeof(int16_t) * 2 * static_cast<std::size_t>(pairs));
      s.row_scale[i] = s.row_norm[i] = s.row_weight[i] = s.row_constant[i] = 0.0f;
      continue;
    }
    const int32_t e_x = scale_exponent(largest_total, limit);
    const double scale = std::ldexp(1.0, e_x);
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
    int64_t magnitude_total = 0, quantized_square_total = 0;
    for (int l = 0; l < 8; ++l) {
      magnitude_total += lanes[l];
      quantized_square_total += squares[l];
    }
    for (int32_t d = full; d < M; ++d) {
      const int32_t q = static_cast<int32_t>(std::nearbyint((row[d] - t[d]) * scale));
      magnitude_total += std::abs(q);
      quantized_square_total += static_cast<int64_t>(q) * q;
      out[d] = static_cast<int16_t>(q);
    }
    for (int32_t d = M; d < 2 * pairs; ++d) out[d] = 0;
    const double norm = std::max(std::sqrt(centred_total),
                                 std::sqrt(static_cast<double>(quantized_square_total)) / scale);
    const double joint = std::ldexp(1.0, -(e_x + s.centroid_exponent));
    s.row_norm[i] = static_cast<float>(norm * (1.0 + 0x1p-20));
    s.row_weight[i] = static_cast<float>(1.0 / scale);
    s.row_scale[i] = static_cast<float>(joint);
    s.row_constant[i] = static_cast<float>(
        1.01 * (static_cast<double>(magnitude_total) + 2.0 * pairs) * joint +
        1.01 * 2.1 * (M + 2) * unit_double * centred_total + 0x1p-120);
  }
  for (int32_t i = 0; i < 16 * padded_rows; ++i) {
    s.row_upper[i] = std::numeric_limits<float>::infinity();
  }
  for (int32_t i = rows; i < padded_rows; ++i) {
    std::memset(s.block_rows_q + static_cast<std::size_t>(i) * 2 * pairs, 0,
                sizeof(int16_t) * 2 * static_cast<std::size_t>(pairs));
    s.row_scale[i] = s.row_norm[i] = s.row_weight[i] = s.row_constant[i] = 0.0f;
  }
}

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
    const int32_t* panel = s.centroids_q + pair_index(j0, 0, pairs);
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

__attribute__((target("avx512f,avx512vl,avx512bw,avx512vnni"))) void block_labels_quantized(
    CentroidSearch& s, const double* data, const double* centroids, int32_t r0, int32_t rows,
    int32_t* labels) {
  constexpr int MR = quantized_rows, NR = quantized_vectors;
  const int32_t padded_rows = round_up(rows, MR);
  prepare_rows_quantized(s, data + static_cast<std::size_t>(r0) * s.M, rows, padded_rows);
  rule_out_far_panels(s, data, centroids, r0, rows, labels, MR, 16 * NR);
  // Unlike the float kernels', these products leave the next block's rows to the hardware
  // prefetcher: fetching them by hand here was measured slower.
  block_products_quantized<MR, NR>(s, padded_rows);
  collect_candidates<floats8, MR, 16 * NR, true>(s, data, centroids, r0, rows, labels);
}

__attribute__((target("avx2"))) void block_labels_avx2(CentroidSearch& s, const double* data,
                                                       const double* centroids, int32_t r0,
                                                       int32_t rows, int32_t* labels) {
  block_labels<floats8, doubles4, floats4, 4, 2>(s, data, centroids, r0, rows, labels);
}

void block_labels_baseline(CentroidSearch& s, const double* data, const double* centroids,
                           int32_t r0, int32_t rows, int32_t* labels) {
  block_labels<floats4, doubles4, floats4, 4, 2>(s, data, centroids, r0, rows, labels);
}

}  // namespace

void assign_nearest_centroids_bounded(CentroidSearch* search, const double* data, int32_t N,
                                      int32_t M, const double* centroids, int32_t k,
                                      double* by_dimension, double* dists, int32_t* labels) {
  CentroidSearch& s = *search;
  PLUMO_ASSERT(s.N == N && s.M == M && s.k == k);
  if (N <= 0 || k <= 0) return;
  const SimdPath path = simd_path();
  const bool quantized = path == SimdPath::avx512vnni;
  const bool bounded =
      M > 0 && M <= most_bounded_dims && prepare_centroids(s, centroids, quantized);
  if (!bounded) {
    transpose_centroids(centroids, k, M, by_dimension);
    assign_nearest_centroids(data, N, M, by_dimension, k, dists, labels);
    s.exact_count = static_cast<int64_t>(N) * k;
  } else {
    s.exact_count = 0;
    s.pairs = 0;
    for (int32_t r0 = 0; r0 < N; r0 += row_block) {
      const int32_t rows = N - r0 < row_block ? N - r0 : row_block;
      switch (path) {
        case SimdPath::avx512vnni:
          block_labels_quantized(s, data, centroids, r0, rows, labels);
          break;
        case SimdPath::avx512: block_labels_avx512(s, data, centroids, r0, rows, labels); break;
        case SimdPath::avx2: block_labels_avx2(s, data, centroids, r0, rows, labels); break;
        case SimdPath::baseline:
          block_labels_baseline(s, data, centroids, r0, rows, labels);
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
