// SPDX-License-Identifier: Apache-2.0
// Fuzzes the singular value decomposition on matrices up to 12 x 12 (m < n included).
// Every array has exactly the size the routine may use, so AddressSanitizer reports any
// write or read outside it. The fast routine must give the reference's bits on every vector
// path the CPU has (NaNs match whatever their sign: see same_values) and print the same
// messages. The messages are captured to tell a converged result, whose factors are
// checked, from one that ran out of passes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "numerics/simd_path.hpp"
#include "numerics/svd.hpp"
#include "numerics/svd_reference.hpp"

namespace {

constexpr int max_dimension = 12;
constexpr const char* wide_message = "SVD: input matrix has more columns than rows";
constexpr const char* no_convergence_message = "No convergence in SVD";

[[noreturn]] void fail(const char* what, int m, int n) {
  std::fprintf(stderr, "fuzz_svd: %s (m = %d, n = %d)\n", what, m, n);
  std::abort();
}

// Reads the fuzzer's bytes in order; past the end every byte is 0.
struct ByteReader {
  const uint8_t* data;
  size_t size;
  size_t next = 0;
  uint8_t byte() { return next < size ? data[next++] : 0; }
  double raw_double() {
    uint8_t bytes[sizeof(double)];
    for (uint8_t& b : bytes) b = byte();
    double value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
};

// How the matrix values are made from the bytes.
enum class Mode { raw_bits, small_integers, low_rank, wide_exponents };

void fill_matrix(ByteReader& in, Mode mode, int m, int n, double* a) {
  const size_t count = static_cast<size_t>(m) * n;
  switch (mode) {
    case Mode::raw_bits:  // NaN, infinities, denormals, anything
      for (size_t i = 0; i < count; ++i) a[i] = in.raw_double();
      break;
    case Mode::small_integers:  // exact values, repeats and zeros
      for (size_t i = 0; i < count; ++i) a[i] = static_cast<int8_t>(in.byte()) / 8.0;
      break;
    case Mode::low_rank: {  // sum of one or two outer products: rank deficient
      std::vector<double> x1(m), y1(n), x2(m), y2(n);
      for (double& value : x1) value = static_cast<int8_t>(in.byte()) / 16.0;
      for (double& value : y1) value = static_cast<int8_t>(in.byte()) / 16.0;
      const bool second = (in.byte() & 1) != 0;
      for (double& value : x2) value = second ? static_cast<int8_t>(in.byte()) / 16.0 : 0.0;
      for (double& value : y2) value = second ? static_cast<int8_t>(in.byte()) / 16.0 : 0.0;
      for (int r = 0; r < m; ++r)
        for (int c = 0; c < n; ++c) a[r * n + c] = x1[r] * y1[c] + x2[r] * y2[c];
      break;
    }
    case Mode::wide_exponents:  // every binary exponent, from denormal to near overflow
      for (size_t i = 0; i < count; ++i) {
        const uint8_t mantissa = in.byte();
        const uint8_t exponent = in.byte();
        const double magnitude = std::ldexp(1.0 + (mantissa & 0x7f) / 128.0, exponent * 8 - 1074);
        a[i] = (mantissa & 0x80) ? -magnitude : magnitude;
      }
      break;
  }
}

// Exact-size heap array; new double[0] is a valid zero-length allocation.
std::unique_ptr<double[]> allocate(size_t count, double fill) {
  std::unique_ptr<double[]> p(new double[count]);
  for (size_t i = 0; i < count; ++i) p[i] = fill;
  return p;
}

bool same_bits(const double* x, const double* y, size_t count) {
  return count == 0 || std::memcmp(x, y, count * sizeof(double)) == 0;
}

// Equal bits, two NaNs of any sign and payload counting as equal: which of two NaN operands
// an add or multiply returns depends on the compiler's operand order, and a NaN's sign never
// reaches another value.
bool same_values(const double* x, const double* y, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(x[i]) && std::isnan(y[i])) continue;
    if (std::memcmp(&x[i], &y[i], sizeof(double)) != 0) return false;
  }
  return true;
}

using Routine = void (*)(double* a, int32_t m, int32_t n, double* w, double* v, double* work);

void fast_svd(double* a, int32_t m, int32_t n, double* w, double* v, double* work) {
  plumo::svd(a, m, n, w, v, work);
}

// Runs a routine with standard output redirected into memory and returns what it printed.
std::string run_svd(Routine routine, double* a, int m, int n, double* w, double* v,
                    double* work) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* memory = open_memstream(&buffer, &length);
  if (memory == nullptr) std::abort();
  std::fflush(stdout);
  FILE* saved = stdout;
  stdout = memory;
  routine(a, m, n, w, v, work);
  stdout = saved;
  std::fclose(memory);
  std::string printed(buffer, length);
  std::free(buffer);
  return printed;
}

// Only whole "No convergence" messages, any number of them (one per unconverged value).
bool only_no_convergence(const std::string& printed, size_t* count) {
  const size_t unit = std::strlen(no_convergence_message);
  if (printed.size() % unit != 0) return false;
  for (size_t at = 0; at < printed.size(); at += unit)
    if (printed.compare(at, unit, no_convergence_message) != 0) return false;
  *count = printed.size() / unit;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader in{data, size};
  const int m = in.byte() % (max_dimension + 1);
  const int n = in.byte() % (max_dimension + 1);
  const Mode mode = static_cast<Mode>(in.byte() % 4);

  const size_t mn = static_cast<size_t>(m) * n;
  const size_t nn = static_cast<size_t>(n) * n;
  // A recognisable fill, to tell whether anything was written for m < n.
  const double poison = -12345.678;
  std::unique_ptr<double[]> a = allocate(mn, 0.0);
  std::unique_ptr<double[]> w = allocate(n, poison);
  std::unique_ptr<double[]> v = allocate(nn, poison);
  std::unique_ptr<double[]> work = allocate(n, poison);
  fill_matrix(in, mode, m, n, a.get());
  const std::vector<double> original(a.get(), a.get() + mn);

  // The reference first, then the fast routine on every path against it.
  std::unique_ptr<double[]> ref_a = allocate(mn, 0.0);
  std::unique_ptr<double[]> ref_w = allocate(n, poison);
  std::unique_ptr<double[]> ref_v = allocate(nn, poison);
  std::unique_ptr<double[]> ref_work = allocate(n, poison);
  if (mn > 0) std::memcpy(ref_a.get(), original.data(), mn * sizeof(double));
  const std::string printed = run_svd(plumo::svd_reference, ref_a.get(), m, n, ref_w.get(),
                                      ref_v.get(), ref_work.get());
  for (plumo::SimdPath path : plumo::available_simd_paths()) {
    plumo::force_simd_path(path);
    if (mn > 0) std::memcpy(a.get(), original.data(), mn * sizeof(double));
    for (int i = 0; i < n; ++i) w[i] = work[i] = poison;
    for (size_t i = 0; i < nn; ++i) v[i] = poison;
    const std::string fast_printed = run_svd(fast_svd, a.get(), m, n, w.get(), v.get(), work.get());
    if (fast_printed != printed) fail("fast and reference print differently", m, n);
    if (!same_values(a.get(), ref_a.get(), mn) || !same_values(w.get(), ref_w.get(), n) ||
        !same_values(v.get(), ref_v.get(), nn)) {
      fail("fast and reference results differ", m, n);
    }
  }

  if (m < n) {
    if (printed != wide_message) fail("wrong or missing message for m < n", m, n);
    const std::vector<double> untouched(nn, poison);
    if (!same_bits(a.get(), original.data(), mn)) fail("a was written for m < n", m, n);
    for (int i = 0; i < n; ++i)
      if (!same_bits(&w[i], &poison, 1) || !same_bits(&work[i], &poison, 1))
        fail("w or work was written for m < n", m, n);
    if (!same_bits(v.get(), untouched.data(), nn)) fail("v was written for m < n", m, n);
    return 0;
  }
  if (n == 0) {
    if (!printed.empty()) fail("printed something for n = 0", m, n);
    return 0;
  }

  size_t unconverged = 0;
  if (!only_no_convergence(printed, &unconverged)) fail("unexpected output", m, n);

  // The factors are checked for converged finite input whose non-zero magnitudes are all
  // moderate. Huge ones can overflow, and subnormal ones give subnormal singular values whose
  // reciprocals overflow (U turns infinite, w can turn NaN): the fixed arithmetic does that.
  double largest = 0.0;
  double smallest = INFINITY;  // of the non-zero magnitudes
  bool finite = true;
  for (double value : original) {
    if (!std::isfinite(value)) {
      finite = false;
    } else if (value != 0.0) {
      largest = std::fmax(largest, std::fabs(value));
      smallest = std::fmin(smallest, std::fabs(value));
    }
  }
  if (!finite || unconverged > 0) return 0;
  if (largest != 0.0 && (largest > 1e100 || smallest < 1e-100)) return 0;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(w[i]) || !(w[i] >= 0.0)) fail("a singular value is negative or not finite", m, n);
    if (i + 1 < n && !(w[i] >= w[i + 1])) fail("singular values are not descending", m, n);
  }

  const double* U = a.get();
  const double* V = v.get();
  for (size_t i = 0; i < mn; ++i)
    if (!std::isfinite(U[i])) fail("U is not finite", m, n);
  for (size_t i = 0; i < nn; ++i)
    if (!std::isfinite(V[i])) fail("V is not finite", m, n);

  const double orthogonality_tolerance = 1e-9;
  for (int p = 0; p < n; ++p) {
    for (int q = 0; q < n; ++q) {
      double uu = 0.0;
      for (int r = 0; r < m; ++r) uu += U[r * n + p] * U[r * n + q];
      double vv = 0.0;
      for (int r = 0; r < n; ++r) vv += V[r * n + p] * V[r * n + q];
      const double expected = p == q ? 1.0 : 0.0;
      if (std::fabs(uu - expected) > orthogonality_tolerance) fail("U's columns are not orthonormal", m, n);
      if (std::fabs(vv - expected) > orthogonality_tolerance) fail("V is not orthogonal", m, n);
    }
  }

  // U diag(w) V^T against A, relative to the largest |a| (scaled first, so no overflow).
  if (largest == 0.0) {
    for (int i = 0; i < n; ++i)
      if (w[i] != 0.0) fail("a zero matrix has a non-zero singular value", m, n);
    return 0;
  }
  const double tolerance = 1e-10 * (m + n);
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c < n; ++c) {
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += U[r * n + k] * (w[k] / largest) * V[c * n + k];
      if (std::fabs(sum - original[r * n + c] / largest) > tolerance)
        fail("U diag(w) V^T does not reconstruct A", m, n);
    }
  }
  return 0;
}
