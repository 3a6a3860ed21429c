// SPDX-License-Identifier: Apache-2.0
// Golub-Reinsch singular value decomposition on plain row-major arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plumo {

// Factors the m x n matrix in `a` (m >= n, row stride n) as U diag(w) V^T.
// On return `a` holds U (m x n), `w` the n singular values in descending order and
// `v` the n x n matrix V itself (row-major). `work` is n doubles of scratch.
// For m < n it prints a message and returns without writing.
//
// The result equals svd_reference (svd_reference.hpp) bit for bit on every input and every
// vector path, except that where both give NaN its sign may differ: which of two NaN
// operands an add or multiply returns follows the compiler's operand order, which differs
// even between optimisation levels of the reference itself. This form allocates nothing once its thread's scratch is large enough: it
// keeps svd_workspace_size(m, n) doubles per thread, grown on demand. Callers that own
// their scratch pass it to the overload below instead.
void svd(double* a, int32_t m, int32_t n, double* w, double* v, double* work);

// Doubles of scratch that svd needs for an m x n matrix (0 when m < n or n == 0).
std::size_t svd_workspace_size(int32_t m, int32_t n);

// svd with caller-owned scratch of at least svd_workspace_size(m, n) doubles; allocates
// nothing.
void svd(double* a, int32_t m, int32_t n, double* w, double* v, double* work,
         double* workspace);

// One matrix of svd_batch: the arguments of svd, each with scratch of its own.
struct SvdProblem {
  double* a;
  int32_t m;
  int32_t n;
  double* w;
  double* v;
  double* work;
  double* workspace;  // svd_workspace_size(m, n) doubles
};

// Matrices whose QR iterations svd_batch runs side by side: measured fastest with three on a
// tile's clusters (two 3 % slower, four within 1 %).
constexpr int32_t svd_batch_limit = 3;

// svd on each of `count` problems, with the same bits as one call each: the recurrences of
// up to svd_batch_limit of them advance step by step in turn, so that one computes while
// another waits on its divisions and square roots. Their arrays must not overlap.
void svd_batch(const SvdProblem* problems, int32_t count);

// Descending selection sort of w, moving the columns of U (m rows) and V (n rows) along.
void sort_singular_values(double* a, int32_t m, int32_t n, double* w, double* v);

// Exchanges elements r * stride + i and r * stride + j for r = 0 .. count - 1.
void swap_columns(double* p, int32_t stride, int32_t count, int32_t i, int32_t j);

// sqrt(p^2 + q^2) computed with scaling, as the decomposition needs it bit for bit.
double hypotenuse(double p, double q);

// |p| when q >= 0 (either zero counts), -|p| otherwise (also for NaN q).
double transfer_sign(double p, double q);

// The phases of svd, exposed for tests: each has the contract of the reference phase of
// the same name in svd_reference.hpp (m >= n >= 1) and gives the same bits on the
// current vector path, with svd_workspace_size(m, n) doubles of `workspace`. Inside svd
// they run on padded and transposed copies; these entries copy in and out around them.
double bidiagonalise(double* a, int32_t m, int32_t n, double* w, double* work,
                     double* workspace);
void accumulate_v(const double* a, int32_t n, const double* work, double* v, double* workspace);
void accumulate_u(double* a, int32_t m, int32_t n, const double* w, double* workspace);
void diagonalise(double* a, int32_t m, int32_t n, double* w, double* v, double* work,
                 double bound, double* workspace);
// The effect of sort_singular_values, done as one permutation of the columns.
void sort_by_permutation(double* a, int32_t m, int32_t n, double* w, double* v,
                         double* workspace);

}  // namespace plumo
