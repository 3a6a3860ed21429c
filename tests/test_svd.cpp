// SPDX-License-Identifier: Apache-2.0
#include "numerics/svd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "sample_clusters.hpp"
#include "numerics/simd_path.hpp"
#include "numerics/svd_reference.hpp"

namespace plumo {
namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Output of one call, with everything the routine printed.
struct Decomposition {
  int32_t m = 0;
  int32_t n = 0;
  std::vector<double> u;  // m x n, row-major
  std::vector<double> w;
  std::vector<double> v;  // n x n, row-major, V itself
  std::string printed;

  double U(int32_t r, int32_t c) const { return u[r * n + c]; }
  double V(int32_t r, int32_t c) const { return v[r * n + c]; }
};

using Routine = void (*)(double* a, int32_t m, int32_t n, double* w, double* v, double* work);

// The decomposition with its thread's own scratch.
void fast_svd(double* a, int32_t m, int32_t n, double* w, double* v, double* work) {
  svd(a, m, n, w, v, work);
}

// Exact-size arrays, so the sanitizer sees any access past an end.
Decomposition decompose(const std::vector<double>& a, int32_t m, int32_t n,
                        Routine routine = fast_svd) {
  Decomposition d;
  d.m = m;
  d.n = n;
  d.u = a;
  d.w.assign(n, nan_value);
  d.v.assign(static_cast<std::size_t>(n) * n, nan_value);
  std::vector<double> work(n, nan_value);
  testing::internal::CaptureStdout();
  routine(d.u.data(), m, n, d.w.data(), d.v.data(), work.data());
  d.printed = testing::internal::GetCapturedStdout();
  return d;
}

// The reference, then the fast routine on every vector path this CPU has.
struct Variant {
  std::string name;
  Routine routine;
  SimdPath path;
};

std::vector<Variant> reference_and_every_path() {
  std::vector<Variant> variants = {{"reference", svd_reference, SimdPath::baseline}};
  for (SimdPath path : available_simd_paths()) {
    variants.push_back({simd_path_name(path), fast_svd, path});
  }
  return variants;
}

// Restores the path chosen at start-up when a test that forces paths ends.
class ForcedPath {
 public:
  ForcedPath() : saved_(simd_path()) {}
  ~ForcedPath() { force_simd_path(saved_); }
  ForcedPath(const ForcedPath&) = delete;
  ForcedPath& operator=(const ForcedPath&) = delete;

 private:
  SimdPath saved_;
};

std::vector<double> random_matrix(int32_t m, int32_t n, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(m) * n);
  for (double& x : a) x = uniform(generator);
  return a;
}

// Largest |(P^T P - I)(i, j)| over the columns of a rows x cols row-major matrix.
double orthonormality_error(const std::vector<double>& p, int32_t rows, int32_t cols) {
  double worst = 0.0;
  for (int32_t i = 0; i < cols; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      double dot = 0.0;
      for (int32_t r = 0; r < rows; ++r) dot += p[r * cols + i] * p[r * cols + j];
      worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

// Largest |U diag(w) V^T - A| entry.
double reconstruction_error(const Decomposition& d, const std::vector<double>& a) {
  double worst = 0.0;
  for (int32_t r = 0; r < d.m; ++r) {
    for (int32_t c = 0; c < d.n; ++c) {
      double value = 0.0;
      for (int32_t k = 0; k < d.n; ++k) value += d.U(r, k) * d.w[k] * d.V(c, k);
      worst = std::max(worst, std::fabs(value - a[r * d.n + c]));
    }
  }
  return worst;
}

// Singular values from OpenCV, descending.
std::vector<double> reference_singular_values(const std::vector<double>& a, int32_t m, int32_t n) {
  cv::Mat matrix(m, n, CV_64F, const_cast<double*>(a.data()));
  cv::Mat values;
  cv::SVD::compute(matrix, values, cv::SVD::NO_UV);
  return std::vector<double>(values.begin<double>(), values.end<double>());
}

// The properties every converged decomposition has, plus agreement with OpenCV.
void expect_valid_decomposition(const Decomposition& d, const std::vector<double>& a) {
  ASSERT_EQ(d.printed, "");
  const double largest = d.w[0];
  for (int32_t i = 0; i < d.n; ++i) {
    EXPECT_GE(d.w[i], 0.0) << "w[" << i << "]";
    if (i > 0) {
      EXPECT_GE(d.w[i - 1], d.w[i]) << "order at " << i;
    }
  }
  EXPECT_LT(orthonormality_error(d.u, d.m, d.n), 1e-12);
  EXPECT_LT(orthonormality_error(d.v, d.n, d.n), 1e-12);  // square: V is orthogonal
  EXPECT_LE(reconstruction_error(d, a), 1e-12 * largest);

  const std::vector<double> expected = reference_singular_values(a, d.m, d.n);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(d.n));
  for (int32_t i = 0; i < d.n; ++i) {
    EXPECT_NEAR(d.w[i], expected[i], 1e-10 * largest) << "singular value " << i;
  }
}

// ---------------------------------------------------------------- auxiliary formulas

TEST(Hypotenuse, BothBranchesAndZero) {
  struct Case {
    double p, q, expected;
  };
  const Case cases[] = {
      {3.0, 4.0, 5.0},   {4.0, 3.0, 5.0},  {-3.0, 4.0, 5.0}, {3.0, -4.0, 5.0},
      {0.0, 0.0, 0.0},   {-0.0, 0.0, 0.0}, {5.0, 0.0, 5.0},  {0.0, -5.0, 5.0},
      {2.5, 2.5, 2.5 * std::sqrt(2.0)},
      {nan_value, 0.0, 0.0},  // the zero test comes before any division
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(hypotenuse(c.p, c.q), c.expected) << c.p << ", " << c.q;
  }
  EXPECT_FALSE(std::signbit(hypotenuse(-0.0, -0.0)));
}

TEST(Hypotenuse, ScalingAvoidsOverflowAndUnderflow) {
  EXPECT_DOUBLE_EQ(hypotenuse(1e300, 1e300), 1e300 * std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(hypotenuse(3e-300, 4e-300), 5e-300);
  EXPECT_DOUBLE_EQ(hypotenuse(-4e-300, 3e-300), 5e-300);
}

// sqrt(13) rounds to ...9f3; the scaled formula 3 * sqrt(1 + (2/3)^2) lands one ulp above.
TEST(Hypotenuse, ScaledFormulaNotCorrectlyRoundedHypot) {
  EXPECT_EQ(hypotenuse(2.0, 3.0), 0x1.cd82b446159f4p+1);
  EXPECT_EQ(hypotenuse(-3.0, 2.0), 0x1.cd82b446159f4p+1);
  EXPECT_NE(hypotenuse(2.0, 3.0), std::sqrt(13.0));
}

TEST(TransferSign, ZerosCountAsNonNegativeAndNaNAsNegative) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double p, q, expected;
  };
  const Case cases[] = {
      {2.0, 3.0, 2.0},        {-2.0, 3.0, 2.0},  {2.0, -3.0, -2.0},  {-2.0, -3.0, -2.0},
      {2.0, 0.0, 2.0},        {2.0, -0.0, 2.0},  {-2.0, -0.0, 2.0},  {2.0, nan_value, -2.0},
      {-2.0, nan_value, -2.0}, {2.0, -inf, -2.0}, {2.0, inf, 2.0},    {0.0, -1.0, -0.0},
      {-0.0, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    const double result = transfer_sign(c.p, c.q);
    EXPECT_EQ(result, c.expected) << c.p << ", " << c.q;
    EXPECT_EQ(std::signbit(result), std::signbit(c.expected)) << c.p << ", " << c.q;
  }
}

// ---------------------------------------------------------------- sorting

TEST(SwapColumns, TouchesOnlyTheTwoColumnsOfTheCountedRows) {
  // 3 rows of stride 4; only the first two rows are swapped.
  std::vector<double> p = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
  swap_columns(p.data(), 4, 2, 0, 3);
  const std::vector<double> expected = {3, 1, 2, 0, 13, 11, 12, 10, 20, 21, 22, 23};
  EXPECT_EQ(p, expected);
}

TEST(SortSingularValues, SelectionSortMovesColumnsOfUAndV) {
  struct Case {
    const char* name;
    std::vector<double> w;
    std::vector<double> sorted;
    std::vector<int> origin;  // original column now at each position
  };
  const Case cases[] = {
      {"descending already", {3, 2, 1}, {3, 2, 1}, {0, 1, 2}},
      {"ascending", {1, 2, 3}, {3, 2, 1}, {2, 1, 0}},
      {"first of equal maxima, then carried past its equal", {1, 2, 2}, {2, 2, 1}, {1, 2, 0}},
      {"equal values stay put", {0, 0, 0}, {0, 0, 0}, {0, 1, 2}},
      {"leading NaN is never replaced", {nan_value, 1, 2}, {nan_value, 2, 1}, {0, 2, 1}},
      {"NaN is never taken", {1, nan_value, 2}, {2, nan_value, 1}, {2, 1, 0}},
      {"single value", {7}, {7}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = static_cast<int32_t>(c.w.size());
    const int32_t m = n + 2;
    std::vector<double> u(m * n), v(n * n);
    for (int32_t r = 0; r < m; ++r)
      for (int32_t col = 0; col < n; ++col) u[r * n + col] = 10.0 * col + r;
    for (int32_t r = 0; r < n; ++r)
      for (int32_t col = 0; col < n; ++col) v[r * n + col] = 100.0 * col + r;
    std::vector<double> w = c.w;

    sort_singular_values(u.data(), m, n, w.data(), v.data());

    for (int32_t i = 0; i < n; ++i) {
      if (std::isnan(c.sorted[i])) {
        EXPECT_TRUE(std::isnan(w[i])) << "w[" << i << "]";
      } else {
        EXPECT_EQ(w[i], c.sorted[i]) << "w[" << i << "]";
      }
      for (int32_t r = 0; r < m; ++r) EXPECT_EQ(u[r * n + i], 10.0 * c.origin[i] + r);
      for (int32_t r = 0; r < n; ++r) EXPECT_EQ(v[r * n + i], 100.0 * c.origin[i] + r);
    }
  }
}

// ---------------------------------------------------------------- small exact cases

// One column: w is its norm and the sign of U and V follows the first element.
TEST(Svd, SingleColumn) {
  struct Case {
    std::vector<double> column;
    double norm;
    std::vector<double> u;
    double v;
  };
  const Case cases[] = {
      {{3, 4, 0}, 5.0, {-0.6, -0.8, 0.0}, -1.0},
      {{-3, 4, 0}, 5.0, {-0.6, 0.8, 0.0}, 1.0},
      {{0, -2}, 2.0, {0.0, 1.0}, -1.0},
      {{7}, 7.0, {-1.0}, -1.0},
  };
  for (const Case& c : cases) {
    const int32_t m = static_cast<int32_t>(c.column.size());
    const Decomposition d = decompose(c.column, m, 1);
    EXPECT_EQ(d.printed, "");
    EXPECT_NEAR(d.w[0], c.norm, 4e-16 * c.norm);
    for (int32_t r = 0; r < m; ++r) EXPECT_NEAR(d.U(r, 0), c.u[r], 4e-16) << "row " << r;
    EXPECT_EQ(d.V(0, 0), c.v);
  }
}

TEST(Svd, IdentityGivesNegatedIdentities) {
  for (int32_t n : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE(n);
    std::vector<double> identity(n * n, 0.0);
    for (int32_t i = 0; i < n; ++i) identity[i * n + i] = 1.0;
    const Decomposition d = decompose(identity, n, n);
    EXPECT_EQ(d.printed, "");
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(d.w[i], 1.0);
      for (int32_t j = 0; j < n; ++j) {
        const double expected = i == j ? -1.0 : 0.0;
        EXPECT_EQ(d.U(i, j), expected) << i << ", " << j;
        EXPECT_EQ(d.V(i, j), expected) << i << ", " << j;
      }
    }
  }
}

// No reflection and no division by zero: U keeps identity columns, V is the identity.
TEST(Svd, ZeroMatrix) {
  const std::pair<int32_t, int32_t> shapes[] = {{1, 1}, {4, 1}, {3, 3}, {5, 2}, {30, 7}};
  for (const auto& [m, n] : shapes) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    const Decomposition d = decompose(std::vector<double>(m * n, 0.0), m, n);
    EXPECT_EQ(d.printed, "");
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(d.w[i], 0.0);
    for (int32_t r = 0; r < m; ++r)
      for (int32_t c = 0; c < n; ++c) EXPECT_EQ(d.U(r, c), r == c ? 1.0 : 0.0) << r << ", " << c;
    for (int32_t r = 0; r < n; ++r)
      for (int32_t c = 0; c < n; ++c) EXPECT_EQ(d.V(r, c), r == c ? 1.0 : 0.0) << r << ", " << c;
  }
}

TEST(Svd, DiagonalIsSortedWithItsUnitVectors) {
  const std::vector<double> a = {1, 0, 0, 0, 3, 0, 0, 0, 2};
  const Decomposition d = decompose(a, 3, 3);
  EXPECT_EQ(d.printed, "");
  const double values[] = {3, 2, 1};
  const int32_t position[] = {1, 2, 0};  // column c is -e(position[c])
  for (int32_t c = 0; c < 3; ++c) {
    EXPECT_DOUBLE_EQ(d.w[c], values[c]);
    for (int32_t r = 0; r < 3; ++r) {
      const double expected = r == position[c] ? -1.0 : 0.0;
      EXPECT_NEAR(d.U(r, c), expected, 1e-15) << r << ", " << c;
      EXPECT_NEAR(d.V(r, c), expected, 1e-15) << r << ", " << c;
    }
  }
}

TEST(Svd, TwoByTwo) {
  const std::vector<double> a = {1, 2, 3, 4};
  const Decomposition d = decompose(a, 2, 2);
  EXPECT_EQ(d.printed, "");
  EXPECT_NEAR(d.w[0], std::sqrt(15.0 + std::sqrt(221.0)), 1e-14);
  EXPECT_NEAR(d.w[1], std::sqrt(15.0 - std::sqrt(221.0)), 1e-14);
  EXPECT_LT(reconstruction_error(d, a), 1e-14);
  EXPECT_LT(orthonormality_error(d.u, 2, 2), 1e-15);
  EXPECT_LT(orthonormality_error(d.v, 2, 2), 1e-15);
}

// Bits pinned from a separate transcription of the same operation order: regrouping a sum,
// fusing a multiply-add or swapping in a library hypot changes the last bits of these values.
TEST(Svd, BitPatternOfAFixedMatrix) {
  const std::vector<double> a = {
      0.37,  -1.25, 2.5,   0.08,   //
      1.9,   0.44,  -0.61, 3.3,    //
      -2.2,  0.05,  1.7,   -0.9,   //
      0.66,  2.8,   -1.15, 0.27,   //
      -0.33, -0.72, 0.95,  1.4,    //
      1.05,  -2.6,  0.19,  -0.48};
  const std::vector<double> w = {
      0x1.4425e3a31ecd3p+2, 0x1.0a83ea69b1f43p+2, 0x1.659798a5d7ba9p+1, 0x1.6f0412d7c7d96p+0};
  const std::vector<double> u = {
      0x1.7ef1180bcb1bep-2, 0x1.6941ab8ec0c6ep-2, 0x1.76d3bc0d41ebfp-2, -0x1.8157f840ccf15p-1,
      -0x1.22c076b62e3f2p-1, 0x1.2bdf509497320p-1, 0x1.4bea31e160315p-2, 0x1.c0c39e52bbd7bp-4,
      0x1.b4b5ffaff1952p-2, -0x1.4a412059fa7d6p-2, 0x1.03f2190ea2e58p-1, 0x1.61941a5fd696bp-3,
      -0x1.09b6729c79e22p-1, -0x1.6afc47e6e8238p-2, 0x1.7753a3e185b79p-4, -0x1.00e8cc6db4156p-1,
      0x1.3ff7fa3dff571p-4, 0x1.32dbb0e85f974p-2, 0x1.c09193822dfa9p-2, 0x1.78d47c70636b0p-2,
      0x1.2245463ed9697p-2, 0x1.d8a39c88aeb07p-2, -0x1.19c89814564f9p-1, -0x1.141ff38e0030bp-4};
  const std::vector<double> v = {
      -0x1.8a25ed2a48296p-2, 0x1.02c4a30b1bcc9p-1, -0x1.78a9e6c2176fap-2, -0x1.5bac185f59682p-1,
      -0x1.2971902f1dcd4p-1, -0x1.409fe2b969508p-1, 0x1.8cccec108d73cp-2, -0x1.63034e513a11cp-2,
      0x1.1418f095155b6p-1, 0x1.7406b36d3ed44p-3, 0x1.47727a6ec9cd5p-1, -0x1.08a7b6f7360eep-1,
      -0x1.e42997930ad05p-2, 0x1.215db90588b1dp-1, 0x1.1b00d150df28ep-1, 0x1.8e95474b5ee20p-2};
  const ForcedPath restore;
  for (const Variant& variant : reference_and_every_path()) {
    SCOPED_TRACE(variant.name);
    force_simd_path(variant.path);
    const Decomposition d = decompose(a, 6, 4, variant.routine);
    EXPECT_EQ(d.printed, "");
    EXPECT_EQ(d.w, w);
    EXPECT_EQ(d.u, u);
    EXPECT_EQ(d.v, v);
  }
}

// The same check on larger inputs, through a hash of every output bit: the denoiser's
// typical shape, a square one, graded columns (negligibility tests against the norm bound)
// and a rank-deficient one (zero column, equal columns: the cancellation path).
enum class Kind { plain, graded, deficient };

// Matrix entries in [-1, 1) from splitmix64, so the input does not depend on the library.
std::vector<double> hashed_case_matrix(int32_t m, int32_t n, uint64_t seed, Kind kind) {
  std::vector<double> a(static_cast<std::size_t>(m) * n);
  uint64_t state = seed;
  for (double& x : a) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    x = std::ldexp(static_cast<double>(z >> 11), -53) * 2.0 - 1.0;
  }
  for (int32_t r = 0; r < m; ++r) {
    if (kind == Kind::graded) {
      for (int32_t c = 0; c < n; ++c) a[r * n + c] = std::ldexp(a[r * n + c], -4 * c);
    } else if (kind == Kind::deficient) {
      a[r * n] = 0.0;
      a[r * n + n - 1] = a[r * n + 1];
    }
  }
  return a;
}

// FNV-1a over the 64-bit patterns, one word per value: w, then U, then V.
uint64_t bit_hash(const Decomposition& d) {
  uint64_t hash = 14695981039346656037ull;
  for (const std::vector<double>* values : {&d.w, &d.u, &d.v}) {
    for (double x : *values) {
      uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      hash = (hash ^ bits) * 1099511628211ull;
    }
  }
  return hash;
}

TEST(Svd, BitPatternHashes) {
  struct Case {
    int32_t m, n;
    uint64_t seed;
    Kind kind;
    uint64_t hash;
  };
  const Case cases[] = {
      {300, 22, 1, Kind::plain, 0x5cac99353886428bull},
      {40, 40, 2, Kind::plain, 0x80ce91e830e46c98ull},
      {60, 12, 3, Kind::graded, 0x05e564c43f3c1e10ull},
      {30, 10, 4, Kind::deficient, 0x1387777859549cc3ull},
      {22, 22, 5, Kind::graded, 0x06a8b90789270687ull},
  };
  const ForcedPath restore;
  for (const Variant& variant : reference_and_every_path()) {
    force_simd_path(variant.path);
    for (const Case& c : cases) {
      SCOPED_TRACE(variant.name + " " + std::to_string(c.m) + " x " + std::to_string(c.n));
      const Decomposition d =
          decompose(hashed_case_matrix(c.m, c.n, c.seed, c.kind), c.m, c.n, variant.routine);
      EXPECT_EQ(d.printed, "");
      EXPECT_EQ(bit_hash(d), c.hash);
    }
  }
}

// ---------------------------------------------------------------- random matrices

struct Shape {
  int32_t m, n;
  uint64_t seed;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const Shape& c, std::ostream* os) { *os << c.m << " " << c.n << " " << c.seed; }

class SvdRandom : public testing::TestWithParam<Shape> {};

TEST_P(SvdRandom, PropertiesAndOracle) {
  const Shape shape = GetParam();
  const std::vector<double> a = random_matrix(shape.m, shape.n, shape.seed);
  expect_valid_decomposition(decompose(a, shape.m, shape.n), a);
}

// The shapes the denoiser produces (300 columns of patch samples, clusters of a few tens of
// members, either orientation), plus small thin and square ones.
INSTANTIATE_TEST_SUITE_P(Shapes, SvdRandom,
                         testing::Values(Shape{300, 22, 1}, Shape{300, 2, 2}, Shape{22, 22, 3},
                                         Shape{300, 300, 4}, Shape{300, 1, 5}, Shape{2, 2, 6},
                                         Shape{3, 3, 7}, Shape{7, 3, 8}, Shape{40, 39, 9},
                                         Shape{64, 64, 10}, Shape{120, 17, 11}),
                         [](const testing::TestParamInfo<Shape>& info) {
                           return std::to_string(info.param.m) + "x" +
                                  std::to_string(info.param.n);
                         });

// Columns of very different magnitudes: the negligibility tests work against the norm bound.
TEST(Svd, GradedColumns) {
  const int32_t m = 50, n = 12;
  std::vector<double> a = random_matrix(m, n, 21);
  for (int32_t r = 0; r < m; ++r)
    for (int32_t c = 0; c < n; ++c) a[r * n + c] = std::ldexp(a[r * n + c], -4 * c);
  expect_valid_decomposition(decompose(a, m, n), a);
}

// Zero singular values still come with orthonormal columns of U.
TEST(Svd, RankDeficient) {
  struct Case {
    const char* name;
    int32_t m, n, rank;
    std::vector<double> a;
  };
  std::vector<Case> cases;
  {
    std::vector<double> a = random_matrix(8, 4, 31);
    for (int32_t r = 0; r < 8; ++r) a[r * 4 + 2] = a[r * 4 + 1];
    cases.push_back({"two equal columns", 8, 4, 3, a});
  }
  {
    std::vector<double> a = random_matrix(6, 3, 32);
    for (int32_t r = 0; r < 6; ++r) a[r * 3 + 0] = 0.0;
    cases.push_back({"zero first column", 6, 3, 2, a});
  }
  {
    const std::vector<double> x = random_matrix(7, 1, 33), y = random_matrix(1, 5, 34);
    std::vector<double> a(7 * 5);
    for (int32_t r = 0; r < 7; ++r)
      for (int32_t c = 0; c < 5; ++c) a[r * 5 + c] = x[r] * y[c];
    cases.push_back({"rank one", 7, 5, 1, a});
  }
  {
    std::vector<double> a = random_matrix(6, 6, 35);
    for (int32_t c = 0; c < 6; ++c) a[5 * 6 + c] = a[2 * 6 + c];
    cases.push_back({"square with two equal rows", 6, 6, 5, a});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decomposition d = decompose(c.a, c.m, c.n);
    expect_valid_decomposition(d, c.a);
    for (int32_t i = c.rank; i < c.n; ++i) EXPECT_LT(d.w[i], 1e-14 * d.w[0]) << "w[" << i << "]";
  }
}

// ---------------------------------------------------------------- messages and bounds

// Arrays with a guard cell after each, filled with a recognisable pattern.
struct GuardedArrays {
  static constexpr double pattern = -7.25;
  std::vector<double> a, w, v, work;

  GuardedArrays(std::size_t a_size, std::size_t n)
      : a(a_size + 1), w(n + 1), v(n * n + 1), work(n + 1) {
    for (std::vector<double>* array : {&a, &w, &v, &work})
      for (std::size_t i = 0; i < array->size(); ++i) (*array)[i] = pattern + i;
  }
  bool untouched() const {
    for (const std::vector<double>* array : {&a, &w, &v, &work})
      for (std::size_t i = 0; i < array->size(); ++i)
        if ((*array)[i] != pattern + i) return false;
    return true;
  }
};

TEST(Svd, MoreColumnsThanRowsPrintsAndWritesNothing) {
  const std::pair<int32_t, int32_t> shapes[] = {{1, 2}, {2, 5}, {21, 22}, {0, 3}};
  for (const auto& [m, n] : shapes) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    GuardedArrays arrays(static_cast<std::size_t>(m) * n, n);
    testing::internal::CaptureStdout();
    svd(arrays.a.data(), m, n, arrays.w.data(), arrays.v.data(), arrays.work.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SVD: input matrix has more columns than rows");
    EXPECT_TRUE(arrays.untouched());
  }
}

TEST(Svd, NoColumnsDoesNothing) {
  for (int32_t m : {0, 4}) {
    GuardedArrays arrays(0, 0);
    testing::internal::CaptureStdout();
    svd(arrays.a.data(), m, 0, arrays.w.data(), arrays.v.data(), arrays.work.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << m;
    EXPECT_TRUE(arrays.untouched()) << m;
  }
}

// A NaN norm bound makes no value negligible, so every value but w[0] runs out its 30 passes;
// each prints the message once and the routine moves on to the next value.
TEST(Svd, NaNInputRunsOutThePassLimitOncePerValue) {
  const int32_t m = 5, n = 3;
  GuardedArrays arrays(m * n, n);
  for (int32_t i = 0; i < m * n; ++i) arrays.a[i] = nan_value;
  testing::internal::CaptureStdout();
  svd(arrays.a.data(), m, n, arrays.w.data(), arrays.v.data(), arrays.work.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No convergence in SVDNo convergence in SVD");
  EXPECT_EQ(arrays.a[m * n], GuardedArrays::pattern + m * n);
  EXPECT_EQ(arrays.w[n], GuardedArrays::pattern + n);
  EXPECT_EQ(arrays.v[n * n], GuardedArrays::pattern + n * n);
  EXPECT_EQ(arrays.work[n], GuardedArrays::pattern + n);
}


// ---------------------------------------------------------------- fast against reference

// One input of the bit-identity table.
struct IdentityCase {
  std::string name;
  int32_t m, n;
  std::vector<double> a;
};

// Equal bit patterns, except that two NaNs match whatever their sign and payload. When two
// NaNs meet in an add or multiply, x86 returns the first operand's, and the compiler orders
// the operands of commutative operations as its register allocation likes: the reference
// itself gives NaNs of other signs at -O0 than at -O3. A NaN's sign cannot reach any other
// value (no copysign; every comparison with a NaN is false), so all non-NaN bits are compared.
bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) && std::isnan(y[i])) continue;
    if (std::memcmp(&x[i], &y[i], sizeof(double)) != 0) return false;
  }
  return true;
}

// The first element that differs, for the failure message.
std::string first_difference(const std::vector<double>& x, const std::vector<double>& y) {
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (!same_bits({x[i]}, {y[i]})) {
      return "element " + std::to_string(i) + ": " + std::to_string(x[i]) + " vs " +
             std::to_string(y[i]);
    }
  }
  return "sizes " + std::to_string(x.size()) + " vs " + std::to_string(y.size());
}

TEST(SvdFast, SameBitsTreatsOnlyNaNsAsInterchangeable) {
  EXPECT_TRUE(same_bits({nan_value, 1.0}, {-nan_value, 1.0}));
  EXPECT_FALSE(same_bits({0.0}, {-0.0}));
  EXPECT_FALSE(same_bits({nan_value}, {std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(same_bits({1.0}, {std::nextafter(1.0, 2.0)}));
  EXPECT_FALSE(same_bits({1.0}, {1.0, 1.0}));
}

// The fast routine, with an exact-size caller workspace, on every path, against the
// reference: U, w, V bit for bit and the same messages.
void expect_same_as_reference(const IdentityCase& c) {
  SCOPED_TRACE(c.name + " (" + std::to_string(c.m) + " x " + std::to_string(c.n) + ")");
  const Decomposition expected = decompose(c.a, c.m, c.n, svd_reference);
  const ForcedPath restore;
  for (SimdPath path : available_simd_paths()) {
    SCOPED_TRACE(simd_path_name(path));
    force_simd_path(path);
    for (bool own_scratch : {true, false}) {
      Decomposition d;
      if (own_scratch) {
        d = decompose(c.a, c.m, c.n, fast_svd);
      } else {
        d.u = c.a;
        d.w.assign(c.n, nan_value);
        d.v.assign(static_cast<std::size_t>(c.n) * c.n, nan_value);
        std::vector<double> work(c.n, nan_value);
        std::vector<double> workspace(svd_workspace_size(c.m, c.n), nan_value);
        testing::internal::CaptureStdout();
        svd(d.u.data(), c.m, c.n, d.w.data(), d.v.data(), work.data(), workspace.data());
        d.printed = testing::internal::GetCapturedStdout();
      }
      EXPECT_EQ(d.printed, expected.printed);
      EXPECT_TRUE(same_bits(d.w, expected.w)) << "w, " << first_difference(d.w, expected.w);
      EXPECT_TRUE(same_bits(d.u, expected.u)) << "U, " << first_difference(d.u, expected.u);
      EXPECT_TRUE(same_bits(d.v, expected.v)) << "V, " << first_difference(d.v, expected.v);
    }
  }
}

// The real inputs: clusters of one tile of the bundled sample photograph, built once.
const plumo_test::SampleClusters& sample_clusters() {
  static const plumo_test::SampleClusters clusters(
      std::string(PLUMO_SOURCE_DIR) + "/samples/astronaut_noisy_sigma15_seed7.png", 176, 176);
  return clusters;
}

TEST(SvdFast, SameBitsAsReferenceOnRandomShapes) {
  // Every remainder of m and n modulo the vector widths and the 32-row rotation blocks,
  // both thin and square, and the denoiser's shapes.
  const std::pair<int32_t, int32_t> shapes[] = {
      {1, 1},   {2, 1},   {2, 2},   {5, 3},   {8, 8},    {9, 8},    {9, 9},    {16, 15},
      {17, 17}, {31, 7},  {33, 33}, {40, 39}, {64, 63},  {65, 65},  {71, 70},  {100, 7},
      {129, 9}, {200, 66}, {300, 1}, {300, 2}, {300, 18}, {300, 22}, {300, 115}, {120, 120},
      {300, 300}};
  uint64_t seed = 100;
  for (const auto& [m, n] : shapes) {
    expect_same_as_reference({"random", m, n, random_matrix(m, n, ++seed)});
  }
}

// Tall matrices: many rows against few columns, and several column groups, with zero
// singular values among them.
TEST(SvdFast, SameBitsAsReferenceWhileUIsAccumulatedBesideTheRecurrence) {
  std::vector<IdentityCase> cases;
  cases.push_back({"recurrence ends first", 300, 4, random_matrix(300, 4, 61)});
  cases.push_back({"held rotations fill up", 1000, 8, random_matrix(1000, 8, 62)});
  cases.push_back({"held rotations fill up, wider", 900, 30, random_matrix(900, 30, 63)});
  cases.push_back({"three column groups", 400, 150, random_matrix(400, 150, 64)});
  {
    std::vector<double> a = random_matrix(700, 12, 65);
    for (int32_t r = 0; r < 700; ++r) {
      a[r * 12 + 3] = 0.0;
      a[r * 12 + 9] = a[r * 12 + 1];
    }
    cases.push_back({"tall, zero and duplicate columns", 700, 12, a});
  }
  for (const IdentityCase& c : cases) expect_same_as_reference(c);
}

// The accumulation of U sums the columns for each reflection in the pass that updates them
// for the one before; a zero singular value skips a reflection, and the sums for the one
// after it are then made in a pass of their own. Block-diagonal matrices of tall blocks
// whose second and third blocks start with a zero column have w = 0 exactly there: on a
// 64-column group boundary and inside a group, tall and square.
TEST(SvdFast, SameBitsAsReferenceWhenReflectionsOfUAreSkipped) {
  std::vector<IdentityCase> cases;
  for (const int32_t m : {200, 140}) {
    const int32_t n = 140;
    const int32_t row_start[] = {0, 90, 120, m}, column_start[] = {0, 64, 100, n};
    const std::vector<double> values = random_matrix(m, n, 70 + m);
    std::vector<double> a(static_cast<std::size_t>(m) * n, 0.0);
    for (int32_t block = 0; block < 3; ++block) {
      for (int32_t r = row_start[block]; r < row_start[block + 1]; ++r) {
        for (int32_t c = column_start[block] + (block > 0 ? 1 : 0); c < column_start[block + 1];
             ++c) {
          a[r * n + c] = values[r * n + c];
        }
      }
    }
    cases.push_back({std::to_string(m) + " x " + std::to_string(n) + " block diagonal", m, n, a});
  }
  for (const IdentityCase& c : cases) expect_same_as_reference(c);
}

TEST(SvdFast, SameBitsAsReferenceOnRealClusters) {
  const plumo_test::SampleClusters& clusters = sample_clusters();
  // The shapes a tile produces: members x 300 samples, transposed to 300 x members, and a
  // square one.
  const std::pair<int32_t, int32_t> wanted[] = {{2, 300}, {18, 300}, {22, 300}, {115, 300},
                                                {120, 120}};
  for (const auto& [members, samples] : wanted) {
    const plumo_test::ClusterMatrix matrix = clusters.centred(members, samples);
    ASSERT_FALSE(matrix.a.empty()) << "no cluster of " << members << " members";
    expect_same_as_reference({"cluster of " + std::to_string(members), matrix.m, matrix.n,
                              matrix.a});
  }
  // Every 16th cluster of the tile, as the denoiser decomposes it.
  const std::vector<plumo_test::ClusterMatrix> all = clusters.all_clusters();
  for (std::size_t i = 0; i < all.size(); i += 16) {
    expect_same_as_reference({"tile cluster " + std::to_string(i), all[i].m, all[i].n, all[i].a});
  }
}

// Exact zeros, ties and degenerate structure: the branches that skip a reflection, the
// cancellation path of the QR iteration, and equal singular values in the sort.
TEST(SvdFast, SameBitsAsReferenceOnDegenerateMatrices) {
  std::vector<IdentityCase> cases;
  cases.push_back({"zero matrix", 40, 11, std::vector<double>(40 * 11, 0.0)});
  cases.push_back({"zero square", 9, 9, std::vector<double>(81, 0.0)});
  {
    std::vector<double> a = random_matrix(50, 13, 41);
    for (int32_t r = 0; r < 50; ++r) {
      a[r * 13 + 0] = 0.0;
      a[r * 13 + 7] = 0.0;
    }
    cases.push_back({"zero columns", 50, 13, a});
  }
  {
    std::vector<double> a = random_matrix(60, 20, 42);
    for (int32_t r = 0; r < 60; ++r) {
      a[r * 20 + 5] = a[r * 20 + 2];
      a[r * 20 + 19] = a[r * 20 + 2];
    }
    cases.push_back({"duplicate columns", 60, 20, a});
  }
  {
    const std::vector<double> x = random_matrix(70, 1, 43), y = random_matrix(1, 17, 44);
    std::vector<double> a(70 * 17);
    for (int32_t r = 0; r < 70; ++r)
      for (int32_t c = 0; c < 17; ++c) a[r * 17 + c] = x[r] * y[c];
    cases.push_back({"rank one", 70, 17, a});
  }
  {
    std::vector<double> a = random_matrix(30, 30, 45);
    for (int32_t r = 20; r < 30; ++r)
      for (int32_t c = 0; c < 30; ++c) a[r * 30 + c] = a[(r - 20) * 30 + c];
    cases.push_back({"square with ten repeated rows", 30, 30, a});
  }
  {
    std::vector<double> a(25 * 25, 0.0);
    for (int32_t i = 0; i < 25; ++i) a[i * 25 + i] = 1.0;
    cases.push_back({"identity", 25, 25, a});
  }
  {
    std::vector<double> a(12 * 12, 0.0);
    for (int32_t i = 0; i < 12; ++i) a[i * 12 + i] = (i % 3) - 1.0;  // -1, 0, 1, ...
    cases.push_back({"diagonal with zeros and signs", 12, 12, a});
  }
  {
    std::vector<double> a(80 * 12, 0.25);
    cases.push_back({"constant", 80, 12, a});
  }
  cases.push_back({"graded", 60, 12, hashed_case_matrix(60, 12, 3, Kind::graded)});
  cases.push_back({"deficient", 30, 10, hashed_case_matrix(30, 10, 4, Kind::deficient)});
  for (const IdentityCase& c : cases) expect_same_as_reference(c);
}

// The rotations reach U and V in runs that share one row: sweeps, cancellations and
// negations, cut wherever a batch of recorded rotations ends. Upper bidiagonal matrices
// with small diagonal and large superdiagonal elements and exact zeros on the diagonal make
// cancellations of dozens of rotations, across batch ends, next to long sweeps; tall
// ones put them on U's many rows. A run of one rotation left by a cut cancellation, taken
// as the start of the sweep after it, failed here.
TEST(SvdFast, SameBitsAsReferenceOnLongCancellationsAcrossBatches) {
  std::vector<IdentityCase> cases;
  for (const auto& [m, n] : {std::pair<int32_t, int32_t>{150, 150}, {300, 130}, {70, 67}}) {
    const std::vector<double> values = random_matrix(n, 2, 80 + n);
    std::vector<double> a(static_cast<std::size_t>(m) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) {
      a[i * n + i] = (i == 5 || i == n / 2 || i == n - 3) ? 0.0 : 0.01 * values[2 * i];
      if (i + 1 < n) a[i * n + i + 1] = 1.0 + values[2 * i + 1];
    }
    cases.push_back({std::to_string(m) + " x " + std::to_string(n) + " bidiagonal", m, n, a});
  }
  for (const IdentityCase& c : cases) expect_same_as_reference(c);
}

// Magnitudes at both ends of the range, NaN and infinities: no value is treated differently
// by a vector lane, and the same values run out the pass limit.
TEST(SvdFast, SameBitsAsReferenceOnExtremeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<IdentityCase> cases;
  auto scaled = [](std::vector<double> a, double factor) {
    for (double& x : a) x *= factor;
    return a;
  };
  cases.push_back({"subnormal", 40, 9, scaled(random_matrix(40, 9, 51), 0x1p-1060)});
  cases.push_back({"near the underflow threshold", 33, 17, scaled(random_matrix(33, 17, 52), 1e-300)});
  cases.push_back({"near overflow", 35, 8, scaled(random_matrix(35, 8, 53), 1e300)});
  {
    std::vector<double> a = random_matrix(40, 10, 54);
    a[7 * 10 + 3] = nan_value;
    cases.push_back({"one NaN", 40, 10, a});
  }
  cases.push_back({"all NaN", 20, 12, std::vector<double>(240, nan_value)});
  {
    std::vector<double> a = random_matrix(36, 9, 55);
    a[0] = inf;
    cases.push_back({"one infinity", 36, 9, a});
  }
  {
    std::vector<double> a = random_matrix(36, 9, 56);
    a[5 * 9 + 8] = -inf;
    a[20 * 9 + 1] = inf;
    cases.push_back({"infinities of both signs", 36, 9, a});
  }
  {
    std::vector<double> a = random_matrix(24, 24, 57);
    a[24 * 24 - 1] = -0.0;
    for (int32_t r = 0; r < 24; ++r) a[r * 24 + 4] = -0.0;
    cases.push_back({"negative zeros", 24, 24, a});
  }
  for (const IdentityCase& c : cases) expect_same_as_reference(c);
}

// A matrix with more columns than rows: the same message, and neither routine writes.
TEST(SvdFast, MoreColumnsThanRowsOnEveryPath) {
  const ForcedPath restore;
  for (SimdPath path : available_simd_paths()) {
    SCOPED_TRACE(simd_path_name(path));
    force_simd_path(path);
    GuardedArrays arrays(3 * 7, 7);
    std::vector<double> workspace(64, GuardedArrays::pattern);
    testing::internal::CaptureStdout();
    svd(arrays.a.data(), 3, 7, arrays.w.data(), arrays.v.data(), arrays.work.data(),
        workspace.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SVD: input matrix has more columns than rows");
    EXPECT_TRUE(arrays.untouched());
    EXPECT_EQ(svd_workspace_size(3, 7), 0u);
  }
}

// The workspace may start at any double boundary; the routine aligns inside it and stays
// within svd_workspace_size(m, n) doubles (the sanitizer checks the end of the allocation).
TEST(SvdFast, WorkspaceAtAnyAlignment) {
  const int32_t m = 37, n = 13;
  const std::vector<double> a = random_matrix(m, n, 61);
  const Decomposition expected = decompose(a, m, n, svd_reference);
  const std::size_t size = svd_workspace_size(m, n);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    std::vector<double> storage(offset + size);
    std::vector<double> u = a, w(n), v(n * n), work(n);
    svd(u.data(), m, n, w.data(), v.data(), work.data(), storage.data() + offset);
    EXPECT_TRUE(same_bits(u, expected.u));
    EXPECT_TRUE(same_bits(w, expected.w));
    EXPECT_TRUE(same_bits(v, expected.v));
  }
}

// Tile tasks call the routine side by side, each through its own thread's scratch.
TEST(SvdFast, ConcurrentCallsGiveTheReferenceBits) {
  struct Job {
    int32_t m, n;
    std::vector<double> a;
    Decomposition expected, got;
  };
  std::vector<Job> jobs;
  const std::pair<int32_t, int32_t> shapes[] = {{300, 22}, {120, 40}, {64, 64}, {200, 9}};
  uint64_t seed = 70;
  for (const auto& [m, n] : shapes) {
    Job job{m, n, random_matrix(m, n, ++seed), {}, {}};
    job.expected = decompose(job.a, m, n, svd_reference);
    jobs.push_back(std::move(job));
  }
  std::vector<std::thread> threads;
  for (Job& job : jobs) {
    threads.emplace_back([&job] {
      for (int repeat = 0; repeat < 3; ++repeat) {
        job.got.u = job.a;
        job.got.w.assign(job.n, 0.0);
        job.got.v.assign(static_cast<std::size_t>(job.n) * job.n, 0.0);
        std::vector<double> work(job.n);
        svd(job.got.u.data(), job.m, job.n, job.got.w.data(), job.got.v.data(), work.data());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Job& job : jobs) {
    SCOPED_TRACE(std::to_string(job.m) + " x " + std::to_string(job.n));
    EXPECT_TRUE(same_bits(job.got.u, job.expected.u));
    EXPECT_TRUE(same_bits(job.got.w, job.expected.w));
    EXPECT_TRUE(same_bits(job.got.v, job.expected.v));
  }
}

// svd_batch on mixed batches, on every path, against the reference one matrix at a time:
// the same bits for every matrix and the same messages. The inputs mix the tile's real
// clusters, shapes the vector layout takes and those it leaves to the reference (n <= 3),
// a NaN matrix whose values run out the pass limit, zeros, a matrix with more columns than
// rows (nothing written) and one with none; batches of one, of the limit, and of more.
TEST(SvdBatch, SameBitsAsOneCallEach) {
  const plumo_test::SampleClusters& clusters = sample_clusters();
  std::vector<IdentityCase> cases;
  for (const int32_t members : {22, 2, 40, 18, 115}) {
    const plumo_test::ClusterMatrix matrix = clusters.centred(members, 300);
    ASSERT_FALSE(matrix.a.empty()) << "no cluster of " << members << " members";
    cases.push_back({"cluster of " + std::to_string(members), matrix.m, matrix.n, matrix.a});
  }
  cases.push_back({"random square", 9, 9, random_matrix(9, 9, 91)});
  cases.push_back({"three columns", 30, 3, random_matrix(30, 3, 92)});
  cases.push_back({"NaN", 12, 6, std::vector<double>(72, nan_value)});
  cases.push_back({"zeros", 40, 11, std::vector<double>(40 * 11, 0.0)});
  cases.push_back({"more columns than rows", 3, 7, random_matrix(3, 7, 93)});
  cases.push_back({"no columns", 4, 0, {}});
  cases.push_back({"long sweeps", 300, 64, random_matrix(300, 64, 94)});

  std::vector<Decomposition> expected;
  for (const IdentityCase& c : cases) expected.push_back(decompose(c.a, c.m, c.n, svd_reference));
  // Messages per problem: the order among a batch's matrices is not fixed, only what each says.
  auto count = [](const std::string& text, const std::string& message) {
    int found = 0;
    for (std::size_t at = text.find(message); at != std::string::npos;
         at = text.find(message, at + message.size())) {
      ++found;
    }
    return found;
  };
  const std::string messages[] = {"No convergence in SVD",
                                  "SVD: input matrix has more columns than rows"};

  const ForcedPath restore;
  for (SimdPath path : available_simd_paths()) {
    SCOPED_TRACE(simd_path_name(path));
    force_simd_path(path);
    for (const int32_t batch : {1, svd_batch_limit, static_cast<int32_t>(cases.size())}) {
      SCOPED_TRACE("batches of " + std::to_string(batch));
      std::vector<Decomposition> got(cases.size());
      std::vector<std::vector<double>> works(cases.size()), workspaces(cases.size());
      std::vector<SvdProblem> problems;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const IdentityCase& c = cases[i];
        got[i].u = c.a;
        got[i].w.assign(c.n, nan_value);
        got[i].v.assign(static_cast<std::size_t>(c.n) * c.n, nan_value);
        works[i].assign(c.n, nan_value);
        workspaces[i].assign(svd_workspace_size(c.m, c.n), nan_value);
        problems.push_back({got[i].u.data(), c.m, c.n, got[i].w.data(), got[i].v.data(),
                            works[i].data(), workspaces[i].data()});
      }
      testing::internal::CaptureStdout();
      for (std::size_t first = 0; first < problems.size(); first += batch) {
        const int32_t size = std::min<int32_t>(batch, static_cast<int32_t>(problems.size() - first));
        svd_batch(problems.data() + first, size);
      }
      const std::string printed = testing::internal::GetCapturedStdout();
      for (const std::string& message : messages) {
        int wanted = 0;
        for (const Decomposition& d : expected) wanted += count(d.printed, message);
        EXPECT_EQ(count(printed, message), wanted) << message;
      }
      for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(same_bits(got[i].w, expected[i].w)) << "w, " << first_difference(got[i].w, expected[i].w);
        EXPECT_TRUE(same_bits(got[i].u, expected[i].u)) << "U, " << first_difference(got[i].u, expected[i].u);
        EXPECT_TRUE(same_bits(got[i].v, expected[i].v)) << "V, " << first_difference(got[i].v, expected[i].v);
      }
    }
  }
}

// Each fast phase against the reference phase, fed the same input (the reference's output
// of the phase before), so that a difference is pinned to the phase that makes it.
TEST(SvdFast, EveryPhaseMatchesItsReferencePhase) {
  std::vector<IdentityCase> cases;
  cases.push_back({"random thin", 300, 22, random_matrix(300, 22, 81)});
  cases.push_back({"random square", 67, 67, random_matrix(67, 67, 82)});
  cases.push_back({"random wide blocks", 150, 100, random_matrix(150, 100, 83)});
  cases.push_back({"deficient", 30, 10, hashed_case_matrix(30, 10, 4, Kind::deficient)});
  cases.push_back({"zero", 20, 5, std::vector<double>(100, 0.0)});
  cases.push_back({"two columns", 300, 2, random_matrix(300, 2, 85)});
  cases.push_back({"one column", 7, 1, random_matrix(7, 1, 86)});
  {
    std::vector<double> a = random_matrix(19, 9, 84);
    a[3] = nan_value;
    cases.push_back({"NaN", 19, 9, a});
  }
  const plumo_test::ClusterMatrix cluster = sample_clusters().centred(22, 300);
  cases.push_back({"real cluster", cluster.m, cluster.n, cluster.a});

  const ForcedPath restore;
  for (const IdentityCase& c : cases) {
    const int32_t m = c.m, n = c.n;
    std::vector<double> workspace(svd_workspace_size(m, n));
    for (SimdPath path : available_simd_paths()) {
      SCOPED_TRACE(c.name + ", " + simd_path_name(path));
      force_simd_path(path);

      std::vector<double> a = c.a, w(n), work(n), a_fast = c.a, w_fast(n), work_fast(n);
      const double bound = bidiagonalise_reference(a.data(), m, n, w.data(), work.data());
      const double bound_fast =
          bidiagonalise(a_fast.data(), m, n, w_fast.data(), work_fast.data(), workspace.data());
      EXPECT_TRUE(same_bits({bound}, {bound_fast})) << "bound";
      EXPECT_TRUE(same_bits(a, a_fast)) << "bidiagonalisation, a: " << first_difference(a, a_fast);
      EXPECT_TRUE(same_bits(w, w_fast)) << "bidiagonalisation, w";
      EXPECT_TRUE(same_bits(work, work_fast)) << "bidiagonalisation, work";

      std::vector<double> v(n * n), v_fast(n * n, nan_value);
      accumulate_v_reference(a.data(), n, work.data(), v.data());
      accumulate_v(a.data(), n, work.data(), v_fast.data(), workspace.data());
      EXPECT_TRUE(same_bits(v, v_fast)) << "accumulation of V: " << first_difference(v, v_fast);

      a_fast = a;
      accumulate_u_reference(a.data(), m, n, w.data());
      accumulate_u(a_fast.data(), m, n, w.data(), workspace.data());
      EXPECT_TRUE(same_bits(a, a_fast)) << "accumulation of U: " << first_difference(a, a_fast);

      a_fast = a;
      v_fast = v;
      w_fast = w;
      work_fast = work;
      testing::internal::CaptureStdout();
      diagonalise_reference(a.data(), m, n, w.data(), v.data(), work.data(), bound);
      const std::string printed = testing::internal::GetCapturedStdout();
      testing::internal::CaptureStdout();
      diagonalise(a_fast.data(), m, n, w_fast.data(), v_fast.data(), work_fast.data(), bound,
                  workspace.data());
      EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
      EXPECT_TRUE(same_bits(a, a_fast)) << "QR iteration, U: " << first_difference(a, a_fast);
      EXPECT_TRUE(same_bits(v, v_fast)) << "QR iteration, V: " << first_difference(v, v_fast);
      EXPECT_TRUE(same_bits(w, w_fast)) << "QR iteration, w";
      EXPECT_TRUE(same_bits(work, work_fast)) << "QR iteration, work";

      a_fast = a;
      v_fast = v;
      w_fast = w;
      sort_singular_values(a.data(), m, n, w.data(), v.data());
      sort_by_permutation(a_fast.data(), m, n, w_fast.data(), v_fast.data(), workspace.data());
      EXPECT_TRUE(same_bits(a, a_fast)) << "sort, U";
      EXPECT_TRUE(same_bits(v, v_fast)) << "sort, V";
      EXPECT_TRUE(same_bits(w, w_fast)) << "sort, w";
    }
  }
}

// The permutation sort on the table of the selection sort: ties, NaN, already sorted.
TEST(SvdFast, SortByPermutationMovesColumnsAsTheSelectionSort) {
  const std::vector<std::vector<double>> values = {
      {3, 2, 1}, {1, 2, 3}, {1, 2, 2}, {0, 0, 0}, {nan_value, 1, 2}, {1, nan_value, 2},
      {7},       {2, 5, 5, 1, 5, 0, 9, 9}};
  for (const std::vector<double>& start : values) {
    const int32_t n = static_cast<int32_t>(start.size());
    const int32_t m = n + 3;
    std::vector<double> u(m * n), v(n * n);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<double>(i);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1000.0 + static_cast<double>(i);
    std::vector<double> u_fast = u, v_fast = v, w = start, w_fast = start;
    std::vector<double> workspace(svd_workspace_size(m, n));
    sort_singular_values(u.data(), m, n, w.data(), v.data());
    sort_by_permutation(u_fast.data(), m, n, w_fast.data(), v_fast.data(), workspace.data());
    EXPECT_TRUE(same_bits(u, u_fast)) << n;
    EXPECT_TRUE(same_bits(v, v_fast)) << n;
    EXPECT_TRUE(same_bits(w, w_fast)) << n;
  }
}

}  // namespace
}  // namespace plumo
