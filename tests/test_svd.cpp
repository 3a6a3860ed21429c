#include "svd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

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

// Exact-size arrays, so the sanitizer sees any access past an end.
Decomposition decompose(const std::vector<double>& a, int32_t m, int32_t n) {
  Decomposition d;
  d.m = m;
  d.n = n;
  d.u = a;
  d.w.assign(n, nan_value);
  d.v.assign(static_cast<std::size_t>(n) * n, nan_value);
  std::vector<double> work(n, nan_value);
  testing::internal::CaptureStdout();
  svd(d.u.data(), m, n, d.w.data(), d.v.data(), work.data());
  d.printed = testing::internal::GetCapturedStdout();
  return d;
}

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
  const Decomposition d = decompose(a, 6, 4);
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(d.w, w);
  EXPECT_EQ(d.u, u);
  EXPECT_EQ(d.v, v);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n));
    const Decomposition d = decompose(hashed_case_matrix(c.m, c.n, c.seed, c.kind), c.m, c.n);
    EXPECT_EQ(d.printed, "");
    EXPECT_EQ(bit_hash(d), c.hash);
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

}  // namespace
}  // namespace plumo
