// Golub-Reinsch singular value decomposition on plain row-major arrays.
#pragma once

#include <cstdint>

namespace plumo {

// Factors the m x n matrix in `a` (m >= n, row stride n) as U diag(w) V^T.
// On return `a` holds U (m x n), `w` the n singular values in descending order and
// `v` the n x n matrix V itself (row-major). `work` is n doubles of scratch.
// Allocates nothing. For m < n it prints a message and returns without writing.
void svd(double* a, int32_t m, int32_t n, double* w, double* v, double* work);

// Descending selection sort of w, moving the columns of U (m rows) and V (n rows) along.
void sort_singular_values(double* a, int32_t m, int32_t n, double* w, double* v);

// Exchanges elements r * stride + i and r * stride + j for r = 0 .. count - 1.
void swap_columns(double* p, int32_t stride, int32_t count, int32_t i, int32_t j);

// sqrt(p^2 + q^2) computed with scaling, as the decomposition needs it bit for bit.
double hypotenuse(double p, double q);

// |p| when q >= 0 (either zero counts), -|p| otherwise (also for NaN q).
double transfer_sign(double p, double q);

}  // namespace plumo
