// SPDX-License-Identifier: Apache-2.0
// The straightforward decomposition, kept as the reference the fast one in svd.cpp must
// equal bit for bit. Every operation keeps its order and its expression form: do not
// regroup, fuse or vectorise anything here.
#include "numerics/svd_reference.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "numerics/svd.hpp"

namespace plumo {

namespace {

// View of a row-major matrix with `stride` columns; M(row, col) is element row * stride + col.
// Forced inline so that unoptimised (sanitizer) builds stay fast.
struct RowMajor {
  double* data;
  int32_t stride;
  [[gnu::always_inline]] double& operator()(int32_t row, int32_t col) const {
    return data[static_cast<std::ptrdiff_t>(row) * stride + col];
  }
};

// True when |value| is too small to change the norm bound of the bidiagonal form.
inline bool negligible(double value, double bound) { return std::fabs(value) + bound == bound; }

// The pass limit for one singular value.
constexpr int32_t max_passes = 30;

}  // namespace

double bidiagonalise_reference(double* a, int32_t m, int32_t n, double* w, double* work) {
  const RowMajor A{a, n};
  double bound = 0.0;  // norm bound of the bidiagonal form, B
  double f = 0.0, g = 0.0, h = 0.0, t = 0.0;
  double scale = 0.0, sum = 0.0;
  int32_t l = 0;

  // Phase 1: Householder reduction to upper bidiagonal form. Diagonal in w, superdiagonal
  // in work[1 .. n-1]; the reflection vectors stay in a.
  for (int32_t i = 0; i < n; ++i) {
    l = i + 1;
    work[i] = scale * g;
    g = 0.0;
    sum = 0.0;
    scale = 0.0;

    if (i < m) {
      for (int32_t k = i; k < m; ++k) scale = scale + std::fabs(A(k, i));
      if (scale != 0.0) {
        for (int32_t k = i; k < m; ++k) {
          A(k, i) = A(k, i) / scale;
          sum = sum + A(k, i) * A(k, i);
        }
        f = A(i, i);
        g = -transfer_sign(std::sqrt(sum), f);
        h = f * g - sum;
        A(i, i) = f - g;
        for (int32_t j = l; j < n; ++j) {
          t = 0.0;
          for (int32_t k = i; k < m; ++k) t = t + A(k, i) * A(k, j);
          f = t / h;
          for (int32_t k = i; k < m; ++k) A(k, j) = A(k, j) + f * A(k, i);
        }
        for (int32_t k = i; k < m; ++k) A(k, i) = A(k, i) * scale;
      }
    }

    w[i] = scale * g;
    g = 0.0;
    sum = 0.0;
    scale = 0.0;

    if (i < m && i != n - 1) {
      for (int32_t k = l; k < n; ++k) scale = scale + std::fabs(A(i, k));
      if (scale != 0.0) {
        for (int32_t k = l; k < n; ++k) {
          A(i, k) = A(i, k) / scale;
          sum = sum + A(i, k) * A(i, k);
        }
        f = A(i, l);
        g = -transfer_sign(std::sqrt(sum), f);
        h = f * g - sum;
        A(i, l) = f - g;
        for (int32_t k = l; k < n; ++k) work[k] = A(i, k) / h;
        for (int32_t j = l; j < m; ++j) {
          t = 0.0;
          for (int32_t k = l; k < n; ++k) t = t + A(j, k) * A(i, k);
          for (int32_t k = l; k < n; ++k) A(j, k) = A(j, k) + t * work[k];
        }
        for (int32_t k = l; k < n; ++k) A(i, k) = A(i, k) * scale;
      }
    }

    const double row_bound = std::fabs(w[i]) + std::fabs(work[i]);
    if (!(bound > row_bound)) bound = row_bound;
  }
  return bound;
}

void accumulate_v_reference(const double* a, int32_t n, const double* work, double* v) {
  const RowMajor A{const_cast<double*>(a), n};  // read only
  const RowMajor V{v, n};
  // Phase 2: accumulate the right-hand transformations into V, last row first.
  // g and l continue from phase 1, which always leaves g = 0 and l = n.
  double g = 0.0, t = 0.0;
  int32_t l = n;
  for (int32_t i = n - 1; i >= 0; --i) {
    if (i < n - 1) {
      if (g != 0.0) {
        for (int32_t j = l; j < n; ++j) V(j, i) = (A(i, j) / A(i, l)) / g;
        for (int32_t j = l; j < n; ++j) {
          t = 0.0;
          for (int32_t k = l; k < n; ++k) t = t + A(i, k) * V(k, j);
          for (int32_t k = l; k < n; ++k) V(k, j) = V(k, j) + t * V(k, i);
        }
      }
      for (int32_t j = l; j < n; ++j) {
        V(i, j) = 0.0;
        V(j, i) = 0.0;
      }
    }
    V(i, i) = 1.0;
    g = work[i];
    l = i;
  }
}

void accumulate_u_reference(double* a, int32_t m, int32_t n, const double* w) {
  const RowMajor A{a, n};
  double f = 0.0, g = 0.0, t = 0.0;
  int32_t l = 0;

  // Phase 3: accumulate the left-hand transformations into a, which becomes U.
  for (int32_t i = n - 1; i >= 0; --i) {
    l = i + 1;
    g = w[i];
    for (int32_t j = l; j < n; ++j) A(i, j) = 0.0;
    if (g != 0.0) {
      g = 1.0 / g;
      for (int32_t j = l; j < n; ++j) {
        t = 0.0;
        for (int32_t k = l; k < m; ++k) t = t + A(k, i) * A(k, j);
        f = (t / A(i, i)) * g;
        for (int32_t k = i; k < m; ++k) A(k, j) = A(k, j) + f * A(k, i);
      }
      for (int32_t k = i; k < m; ++k) A(k, i) = A(k, i) * g;
    } else {
      for (int32_t k = i; k < m; ++k) A(k, i) = 0.0;
    }
    A(i, i) = A(i, i) + 1.0;
  }
}

void diagonalise_reference(double* a, int32_t m, int32_t n, double* w, double* v, double* work,
                           double bound) {
  const RowMajor A{a, n};  // U
  const RowMajor V{v, n};
  double c = 0.0, s = 0.0, f = 0.0, g = 0.0, h = 0.0;
  double x = 0.0, y = 0.0, z = 0.0;
  int32_t l = 0;

  // Phase 4: implicit-shift QR on the bidiagonal form, one singular value at a time from
  // the last. After the last allowed pass the value is left as that pass made it.
  for (int32_t k = n - 1; k >= 0; --k) {
    for (int32_t pass = 1; pass <= max_passes; ++pass) {
      // Split search: find the start l of the unreduced block that ends at k.
      bool cancel = false;
      for (l = k; l >= 0; --l) {
        if (l == 0 || negligible(work[l], bound)) break;
        if (negligible(w[l - 1], bound)) {
          cancel = true;
          break;
        }
      }

      // A negligible w[l-1]: rotate work[l] away so the block splits at l.
      if (cancel) {
        const int32_t p = l - 1;
        c = 0.0;
        s = 1.0;
        for (int32_t i = l; i <= k; ++i) {
          f = s * work[i];
          work[i] = c * work[i];
          if (negligible(f, bound)) break;
          g = w[i];
          h = hypotenuse(f, g);
          w[i] = h;
          h = 1.0 / h;
          c = g * h;
          s = -(f * h);
          for (int32_t r = 0; r < m; ++r) {
            y = A(r, p);
            z = A(r, i);
            A(r, p) = y * c + z * s;
            A(r, i) = z * c - y * s;
          }
        }
      }

      z = w[k];
      if (l == k) {
        // Converged; a negative value is made positive through V's column (-0 stays).
        if (z < 0.0) {
          w[k] = -z;
          for (int32_t r = 0; r < n; ++r) V(r, k) = -V(r, k);
        }
        break;
      }

      if (pass == max_passes) {
        std::fputs("No convergence in SVD", stdout);
        std::fflush(stdout);
      }

      // Shift from the trailing 2 x 2 block.
      x = w[l];
      const int32_t p = k - 1;
      y = w[p];
      g = work[p];
      h = work[k];
      f = ((y - z) * (y + z) + (g - h) * (g + h)) / ((h + h) * y);
      g = hypotenuse(f, 1.0);
      f = ((x - z) * (x + z) + h * (y / (f + transfer_sign(g, f)) - h)) / x;

      // QR sweep over the block l .. k, chasing the bulge down with Givens rotations.
      c = 1.0;
      s = 1.0;
      for (int32_t j = l; j <= p; ++j) {
        const int32_t i = j + 1;
        g = work[i];
        y = w[i];
        h = s * g;
        g = c * g;

        z = hypotenuse(f, h);
        work[j] = z;
        c = f / z;
        s = h / z;

        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y = y * c;

        for (int32_t r = 0; r < n; ++r) {
          const double vj = V(r, j);
          const double vi = V(r, i);
          V(r, j) = vj * c + vi * s;
          V(r, i) = vi * c - vj * s;
        }

        z = hypotenuse(f, h);
        w[j] = z;
        if (z != 0.0) {
          z = 1.0 / z;
          c = f * z;
          s = h * z;
        }

        f = c * g + s * y;
        x = c * y - s * g;

        for (int32_t r = 0; r < m; ++r) {
          const double uj = A(r, j);
          const double ui = A(r, i);
          A(r, j) = uj * c + ui * s;
          A(r, i) = ui * c - uj * s;
        }
      }
      work[l] = 0.0;
      work[k] = f;
      w[k] = x;
    }
  }
}

void svd_reference(double* a, int32_t m, int32_t n, double* w, double* v, double* work) {
  if (m < n) {
    std::fputs("SVD: input matrix has more columns than rows", stdout);
    std::fflush(stdout);
    return;
  }
  if (n == 0) return;

  const double bound = bidiagonalise_reference(a, m, n, w, work);
  accumulate_v_reference(a, n, work, v);
  accumulate_u_reference(a, m, n, w);
  diagonalise_reference(a, m, n, w, v, work, bound);

  // Phase 5: descending order, columns of U and V moved along.
  sort_singular_values(a, m, n, w, v);
}

}  // namespace plumo
