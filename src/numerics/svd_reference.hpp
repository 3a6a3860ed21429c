// SPDX-License-Identifier: Apache-2.0
// The decomposition as first written: one plain loop nest per phase, in the operation order
// that fixes its bits. The fast routine in svd.cpp must equal it bit for bit; tests and
// benchmarks compare the two, phase by phase and whole.
#pragma once

#include <cstdint>

namespace plumo {

// Same contract as svd(): U in a, w descending, V in v, n doubles of scratch in work.
void svd_reference(double* a, int32_t m, int32_t n, double* w, double* v, double* work);

// The phases of svd_reference, run in this order; every one needs m >= n >= 1.
// Householder reduction to upper bidiagonal form: diagonal in w, superdiagonal in
// work[1 .. n-1] (work[0] = 0), reflection vectors left in a. Returns the norm bound B.
double bidiagonalise_reference(double* a, int32_t m, int32_t n, double* w, double* work);
// Builds V (n x n) from the row reflections that rows 0 .. n-2 of a hold.
void accumulate_v_reference(const double* a, int32_t n, const double* work, double* v);
// Turns the column reflections in a into U (m x n), in place.
void accumulate_u_reference(double* a, int32_t m, int32_t n, const double* w);
// Implicit-shift QR on the bidiagonal form in w and work, rotating the columns of U (in a)
// and V along; negligible means |x| + bound == bound. Prints "No convergence in SVD" for
// every value that is still unconverged at its last pass.
void diagonalise_reference(double* a, int32_t m, int32_t n, double* w, double* v, double* work,
                           double bound);

}  // namespace plumo
