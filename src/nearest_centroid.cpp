#include "nearest_centroid.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "check.hpp"
#include "simd_path.hpp"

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

// Rounds the centroids to float (in panels) in ascending order of |c| (position p holds
// centroid order[p]) and sets the per-centroid parts of the margin. False when a centroid
// has a value the bounds do not cover.
bool prepare_centroids(CentroidSearch& s, const double* centroids) {
  const int32_t M = s.M;
  const double e = 1.01 * (M + 2) * unit_float;
  const double per_norm = 1.01 * (4.1 * unit_float + 2.02 * e);
  const double per_square = 1.01 * 3.1 * unit_float;
  const double absolute = 1.01 * 4.0 * M * 0x1p-80;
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
  for (int32_t p = 0; p < s.k; ++p) {
    const double* c = centroids + static_cast<std::size_t>(s.order[p]) * M;
    for (int32_t d = 0; d < M; ++d) s.centroids_t[panel_index(p, d, M)] = static_cast<float>(c[d]);
    const double sum = square[s.order[p]];
    s.norm_f[p] = static_cast<float>(sum);
    s.margin_constant[p] = static_cast<float>(per_square * sum + absolute);
    s.margin_per_norm[p] = static_cast<float>(per_norm * std::sqrt(sum));
    s.sorted_norm[p] = std::sqrt(sum);
  }
  for (int32_t p = s.k; p < s.padded_k; ++p) {
    s.norm_f[p] = std::numeric_limits<float>::infinity();
    s.margin_constant[p] = 0.0f;
    s.margin_per_norm[p] = 0.0f;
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
template <typename V, int MR, int NR>
inline __attribute__((always_inline)) int32_t row_candidates(const CentroidSearch& s,
                                                             int32_t i, int32_t* out) {
  constexpr int L = lanes_of<V>();
  constexpr int width = NR * L;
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
  for (int32_t i = 0; i < rows; ++i) {
    if (s.pairs + s.k > s.pair_capacity) settle_pairs(s, data, centroids, labels);
    int32_t* out = s.pair_centroids + s.pairs;
    int32_t count = s.k;
    if (s.row_bounded[i]) {
      count = row_candidates<V, MR, NR>(s, i, out);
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
  const bool bounded = M > 0 && M <= most_bounded_dims && prepare_centroids(s, centroids);
  if (!bounded) {
    transpose_centroids(centroids, k, M, by_dimension);
    assign_nearest_centroids(data, N, M, by_dimension, k, dists, labels);
    s.exact_count = static_cast<int64_t>(N) * k;
  } else {
    const SimdPath path = simd_path();
    s.exact_count = 0;
    s.pairs = 0;
    for (int32_t r0 = 0; r0 < N; r0 += row_block) {
      const int32_t rows = N - r0 < row_block ? N - r0 : row_block;
      switch (path) {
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
