// SPDX-License-Identifier: Apache-2.0
// Golub-Reinsch singular value decomposition: Householder bidiagonalisation, accumulation
// of V and U, implicit-shift QR on the bidiagonal form, then a descending sort.
//
// The results must equal svd_reference (svd_reference.cpp) bit for bit: every element sees
// the same operations in the same order, each rounded on its own. The speed comes from
// layout and from doing independent elements side by side, never from regrouping:
// - a and V are copied into a 64-byte aligned layout whose row stride is padded to whole
//   8-column blocks, so the column loops of the reflections run eight columns per aligned
//   vector, each lane its own ordered sum;
// - the row loop of a row reflection runs eight rows per vector through 8 x 8 transposes;
// - the accumulation of U sums the columns for each reflection in the same pass over the
//   rows that updates them for the one before;
// - the QR iteration reads and writes only w and work, never U or V, so its rotations are
//   recorded and applied later, in recorded order, to transposed copies of U and V whose
//   columns are contiguous, eight rows per vector, in runs (sweeps, cancellations) whose
//   shared row stays in registers;
// - svd_batch runs the QR recurrences of several matrices step by step in turn, so that
//   their chains of divisions and square roots overlap;
// - the sort becomes one permutation applied while copying U and V back.
#include "numerics/svd.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <emmintrin.h>

#include "numerics/simd_path.hpp"
#include "numerics/svd_reference.hpp"

namespace plumo {

namespace {

// hypotenuse(), inlined into the QR recurrence, whose speed it sets. The branch between its
// two forms is taken by compare-and-select instructions: its outcome is close to random
// along a sweep, and every misprediction would also discard the vector work queued behind
// it. max_sd(P, Q) is P > Q ? P : Q and min_sd(Q, P) is Q < P ? Q : P, so each form does
// the same operations on the same operands; the zero case computes a quotient it drops.
[[gnu::always_inline]] inline double scaled_hypotenuse(double p, double q) {
  const __m128d abs_p = _mm_set_sd(std::fabs(p));
  const __m128d abs_q = _mm_set_sd(std::fabs(q));
  const __m128d larger = _mm_max_sd(abs_p, abs_q);
  const __m128d smaller = _mm_min_sd(abs_q, abs_p);
  const __m128d r = _mm_div_sd(smaller, larger);
  const __m128d root = _mm_sqrt_sd(r, _mm_add_sd(_mm_set_sd(1.0), _mm_mul_sd(r, r)));
  const __m128d length = _mm_mul_sd(larger, root);
  const __m128d zero_case =
      _mm_and_pd(_mm_cmpngt_sd(abs_p, abs_q), _mm_cmpeq_sd(abs_q, _mm_setzero_pd()));
  return _mm_cvtsd_f64(_mm_andnot_pd(zero_case, length));
}

}  // namespace

double hypotenuse(double p, double q) { return scaled_hypotenuse(p, q); }

double transfer_sign(double p, double q) { return q >= 0.0 ? std::fabs(p) : -std::fabs(p); }

namespace {

// ---------------------------------------------------------------- vector kernels per path

// The kernels of one vector path, all compiled from svd_kernels.inc.
struct Kernels {
  double (*bidiagonalise)(double* A, int32_t m, int32_t n, int32_t S, double* w, double* work,
                          double* u);
  void (*accumulate_v)(const double* A, int32_t n, int32_t S, const double* work, double* V,
                       double* sums);
  void (*accumulate_u)(double* A, int32_t m, int32_t n, int32_t S, const double* w,
                       double* sums);
  void (*apply)(double* T, int32_t length, int32_t begin, int32_t end, const double* ops,
                const double* runs, int32_t run_count);
  void (*copy_transposed)(const double* src, int32_t src_stride, const double* order,
                          int32_t count, int32_t length, double* dst, int32_t dst_stride);
};

// Kinds of the runs of recorded column operations that the kernels apply.
constexpr double run_sweep = 0.0, run_cancellation = 1.0, run_negation = 2.0;

// The lane helpers are always inlined, so no vector crosses a call between paths; GCC still
// warns that an 8-double vector would be passed differently without AVX-512.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Each path's kernels are compiled for its instruction set (GCC's pragma, or clang's for the
// fuzzing build); none of the sets named enables FMA.
namespace avx512_path {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
#endif
#define SVD_LANES 8
#include "numerics/svd_kernels.inc"
#undef SVD_LANES
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace avx512_path

namespace avx2_path {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define SVD_LANES 4
#include "numerics/svd_kernels.inc"
#undef SVD_LANES
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace avx2_path

namespace baseline_path {
#define SVD_LANES 2
#include "numerics/svd_kernels.inc"
#undef SVD_LANES
}  // namespace baseline_path

const Kernels& current_kernels() {
  static constexpr Kernels avx512 = {
      avx512_path::bidiagonalise_padded, avx512_path::accumulate_v_padded,
      avx512_path::accumulate_u_padded, avx512_path::apply_column_operations,
      avx512_path::copy_transposed};
  static constexpr Kernels avx2 = {
      avx2_path::bidiagonalise_padded, avx2_path::accumulate_v_padded,
      avx2_path::accumulate_u_padded, avx2_path::apply_column_operations,
      avx2_path::copy_transposed};
  static constexpr Kernels baseline = {
      baseline_path::bidiagonalise_padded, baseline_path::accumulate_v_padded,
      baseline_path::accumulate_u_padded, baseline_path::apply_column_operations,
      baseline_path::copy_transposed};
  switch (simd_path()) {
    case SimdPath::avx512vnni:
    case SimdPath::avx512: return avx512;
    case SimdPath::avx2: return avx2;
    case SimdPath::baseline: break;
  }
  return baseline;
}

// ---------------------------------------------------------------- workspace layout

constexpr int32_t round_up(int32_t value, int32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Rotations are recorded in batches per matrix and a full batch is applied to every row of U
// or V at once. The recurrences of several matrices advance side by side meanwhile (see
// Diagonalisation), so the vector work no longer needs to hide among one recurrence's
// steps. Batches of 128 were measured fastest on a tile's clusters, AVX2 and AVX-512 alike
// (256 and 1024 1 to 3 % slower; 32, with the application spread between the steps, 10 %).
constexpr int32_t batch_size = 128;
constexpr std::size_t doubles_per_operation = 4;

// Where each array lives in the workspace (offsets in doubles from its 64-byte aligned
// start). S: padded row stride of a and V; UT and VT hold the columns of U and V as rows
// of mt and nt doubles.
struct Layout {
  int32_t S = 0, mt = 0, nt = 0;
  std::size_t a_padded = 0, v_padded = 0, ut = 0, vt = 0, row = 0, u_operations = 0,
              v_operations = 0, u_runs = 0, v_runs = 0, permutation = 0, total = 0;
};

Layout layout_of(int32_t m, int32_t n) {
  Layout L;
  // Whole vectors, and an odd number of cache lines per row: a walk down a column then
  // spreads over every cache set instead of a few (a stride of 16 lines, as 128 doubles
  // would be, maps 300 rows onto 4 of the 64 sets of the L1).
  L.S = round_up(n, 8);
  if (L.S / 8 % 2 == 0) L.S += 8;
  L.mt = round_up(m, 8);
  L.nt = round_up(n, 8);
  std::size_t at = 0;
  auto take = [&at](std::size_t count) {
    const std::size_t start = at;
    at += (count + 7) / 8 * 8;  // every array starts on a 64-byte boundary
    return start;
  };
  const std::size_t M = static_cast<std::size_t>(m), N = static_cast<std::size_t>(n);
  L.a_padded = take(M * L.S);
  L.v_padded = take(N * L.S);
  L.ut = take(N * L.mt);
  L.vt = take(N * L.nt);
  // The quotients of a row reflection and of a column reflection, then the sums of the
  // accumulations of V and U.
  L.row = take(2 * static_cast<std::size_t>(L.S));
  L.u_operations = take(batch_size * doubles_per_operation);
  L.v_operations = take(batch_size * doubles_per_operation);
  L.u_runs = take(batch_size * doubles_per_operation);
  L.v_runs = take(batch_size * doubles_per_operation);
  L.permutation = take(N);
  L.total = at + 8;  // room to align the start
  return L;
}

double* aligned_start(double* workspace) {
  const auto address = reinterpret_cast<std::uintptr_t>(workspace);
  const std::uintptr_t offset = (64 - address % 64) % 64;
  return workspace + offset / sizeof(double);
}

// ---------------------------------------------------------------- copies between layouts

// dst (rows x dst_stride) = src (rows x cols, stride src_stride), pad columns set to 0.
void copy_padded(const double* src, int32_t rows, int32_t cols, int32_t src_stride, double* dst,
                 int32_t dst_stride) {
  for (int32_t r = 0; r < rows; ++r) {
    const double* from = src + static_cast<std::ptrdiff_t>(r) * src_stride;
    double* to = dst + static_cast<std::ptrdiff_t>(r) * dst_stride;
    std::memcpy(to, from, sizeof(double) * cols);
    for (int32_t c = cols; c < dst_stride; ++c) to[c] = 0.0;
  }
}

// dst(c, r) = src(r, c): the columns of src (rows x cols, stride src_stride) become rows of
// `length` doubles, zero past `rows`.
void copy_columns_to_rows(const Kernels& kernels, const double* src, int32_t rows, int32_t cols,
                          int32_t src_stride, double* dst, int32_t length) {
  kernels.copy_transposed(src, src_stride, nullptr, rows, cols, dst, length);
  for (int32_t c = 0; c < cols; ++c) {
    for (int32_t r = rows; r < length; ++r) dst[static_cast<std::ptrdiff_t>(c) * length + r] = 0.0;
  }
}

// dst(r, c) = src(order[c], r) for a rows x cols dst of stride dst_stride.
void copy_rows_to_columns(const Kernels& kernels, const double* src, int32_t length,
                          const double* order, int32_t rows, int32_t cols, double* dst,
                          int32_t dst_stride) {
  kernels.copy_transposed(src, length, order, cols, rows, dst, dst_stride);
}

// ---------------------------------------------------------------- the QR iteration

// True when |value| is too small to change the norm bound of the bidiagonal form.
inline bool negligible(double value, double bound) { return std::fabs(value) + bound == bound; }

// The pass limit for one singular value.
constexpr int32_t max_passes = 30;

// Column operations on U or V waiting to be applied to their transposed copy T: a batch is
// applied to every row before the next one is recorded, so every row sees the operations in
// recorded order.
struct OperationList {
  double* T;
  int32_t length;  // doubles per row of T: the rows of U or V, padded to a multiple of 8
  double* operations;  // batch_size operations
  double* runs;        // their runs, batch_size at most
  void (*apply)(double* T, int32_t length, int32_t begin, int32_t end, const double* ops,
                const double* runs, int32_t run_count);
  int32_t recorded = 0;  // operations in the batch

  // Splits the batch into runs that the kernel applies with the row they share held in
  // registers: a sweep (first + t, first + t + 1), a cancellation (first, second + t) for
  // t = 0 .. run length - 1, or one negation. Each run is (kind, first, second, length) in
  // four doubles; the runs cover the operations in order. Returns their number.
  int32_t split_into_runs() {
    int32_t run_count = 0;
    double* run = nullptr;
    for (int32_t q = 0; q < recorded; ++q) {
      const double* op = operations + doubles_per_operation * q;
      const double first = op[2], second = op[3];
      if (run != nullptr && second >= 0.0 && run[0] != run_negation) {
        const double length = run[3];
        const bool sweep_next = first == run[1] + length && second == first + 1.0;
        const bool cancel_next = first == run[1] && second == run[2] + length;
        // A run of one rotation of neighbouring rows may go on either way.
        const bool neighbours = run[2] == run[1] + 1.0;
        if ((run[0] == run_sweep || (length == 1.0 && neighbours)) && sweep_next) {
          run[0] = run_sweep;
          run[3] = length + 1.0;
          continue;
        }
        if ((run[0] == run_cancellation || length == 1.0) && cancel_next) {
          run[0] = run_cancellation;
          run[3] = length + 1.0;
          continue;
        }
      }
      run = runs + doubles_per_operation * run_count++;
      run[0] = second < 0.0 ? run_negation : second == first + 1.0 ? run_sweep : run_cancellation;
      run[1] = first;
      run[2] = second;
      run[3] = 1.0;
    }
    return run_count;
  }

  // The recorded operations on every row of T.
  void finish() {
    if (recorded == 0) return;
    apply(T, length, 0, length, operations, runs, split_into_runs());
    recorded = 0;
  }
  void add(double c, double s, int32_t first, int32_t second) {
    if (recorded == batch_size) finish();
    double* op = operations + doubles_per_operation * recorded;
    op[0] = c;
    op[1] = s;
    op[2] = first;
    op[3] = second;
    ++recorded;
  }
  void rotate(int32_t first, int32_t second, double c, double s) { add(c, s, first, second); }
  void negate(int32_t column) { add(0.0, 0.0, column, -1); }
};

// Phase 4 of the reference with every loop over the rows of U or V replaced by a recorded
// operation; the scalar recurrence is the reference's, line for line, cut into steps so that
// the recurrences of several matrices can run side by side. advance() runs one step of a
// sweep or of a cancellation (with the split search and shift before it, where due) and
// returns false once every value is through. A step depends only on the previous step of the
// same matrix, so interleaving matrices changes no operation, only what waits beside what:
// each recurrence is a chain of divisions and square roots that alone leaves the core idle.
class Diagonalisation {
 public:
  Diagonalisation(int32_t n, double* w, double* work, double bound, OperationList* U,
                  OperationList* V)
      : w_(w), work_(work), bound_(bound), U_(U), V_(V), k_(n - 1) {}

  bool advance() {
    for (;;) {
      switch (phase_) {
        case Phase::pass_start: begin_pass(); break;
        case Phase::cancellation:
          if (cancellation_step()) return true;
          break;
        case Phase::sweep: sweep_step(); return true;
        case Phase::finished: return false;
      }
    }
  }

 private:
  enum class Phase { pass_start, cancellation, sweep, finished };

  // The split search; then the cancellation, or what follows it.
  void begin_pass() {
    if (k_ < 0) {
      phase_ = Phase::finished;
      return;
    }
    int32_t l = k_;
    bool cancel = false;
    for (; l >= 0; --l) {
      if (l == 0 || negligible(work_[l], bound_)) break;
      if (negligible(w_[l - 1], bound_)) {
        cancel = true;
        break;
      }
    }
    l_ = l;
    if (cancel) {
      i_ = l;
      c_ = 0.0;
      s_ = 1.0;
      phase_ = Phase::cancellation;
    } else {
      end_cancellation();
    }
  }

  // One rotation of the cancellation; false when it ended without one.
  bool cancellation_step() {
    const int32_t i = i_;
    const double f = s_ * work_[i];
    work_[i] = c_ * work_[i];
    if (negligible(f, bound_)) {
      end_cancellation();
      return false;
    }
    const double g = w_[i];
    double h = scaled_hypotenuse(f, g);
    w_[i] = h;
    h = 1.0 / h;
    c_ = g * h;
    s_ = -(f * h);
    U_->rotate(l_ - 1, i, c_, s_);
    if (++i_ > k_) end_cancellation();
    return true;
  }

  // The convergence test of w[k], then the shift that starts a sweep.
  void end_cancellation() {
    const int32_t k = k_, l = l_;
    double z = w_[k];
    if (l == k) {
      if (z < 0.0) {
        w_[k] = -z;
        V_->negate(k);
      }
      next_value();
      return;
    }
    if (pass_ == max_passes) {
      std::fputs("No convergence in SVD", stdout);
      std::fflush(stdout);
    }
    const double x = w_[l];
    const int32_t p = k - 1;
    const double y = w_[p];
    double g = work_[p];
    const double h = work_[k];
    double f = ((y - z) * (y + z) + (g - h) * (g + h)) / ((h + h) * y);
    g = scaled_hypotenuse(f, 1.0);
    f = ((x - z) * (x + z) + h * (y / (f + transfer_sign(g, f)) - h)) / x;
    f_ = f;
    x_ = x;
    c_ = 1.0;
    s_ = 1.0;
    j_ = l;
    phase_ = Phase::sweep;
  }

  void sweep_step() {
    const int32_t j = j_, i = j + 1;
    double c = c_, s = s_, f = f_, x = x_;
    double g = work_[i];
    double y = w_[i];
    double h = s * g;
    g = c * g;

    double z = scaled_hypotenuse(f, h);
    work_[j] = z;
    c = f / z;
    s = h / z;

    f = x * c + g * s;
    g = g * c - x * s;
    h = y * s;
    y = y * c;

    V_->rotate(j, i, c, s);

    z = scaled_hypotenuse(f, h);
    w_[j] = z;
    if (z != 0.0) {
      z = 1.0 / z;
      c = f * z;
      s = h * z;
    }

    f = c * g + s * y;
    x = c * y - s * g;

    U_->rotate(j, i, c, s);
    c_ = c;
    s_ = s;
    f_ = f;
    x_ = x;
    if (++j_ < k_) return;
    work_[l_] = 0.0;
    work_[k_] = f;
    w_[k_] = x;
    if (pass_ == max_passes) {
      next_value();  // after the last pass, w[k] stays as it is
    } else {
      ++pass_;
      phase_ = Phase::pass_start;
    }
  }

  void next_value() {
    --k_;
    pass_ = 1;
    phase_ = Phase::pass_start;
  }

  double* w_;
  double* work_;
  double bound_;
  OperationList* U_;
  OperationList* V_;
  int32_t k_;           // the value being diagonalised
  int32_t pass_ = 1;    // its pass, 1 .. max_passes
  int32_t l_ = 0;       // where the split search ended
  int32_t i_ = 0;       // the next cancellation step
  int32_t j_ = 0;       // the next sweep step
  double c_ = 0.0, s_ = 0.0, f_ = 0.0, x_ = 0.0;  // carried from step to step
  Phase phase_ = Phase::pass_start;
};

// Phase 4 on U and V held transposed in the workspace.
struct TransposedDiagonalisation {
  OperationList U, V;
  Diagonalisation recurrence;
  TransposedDiagonalisation(const Kernels& kernels, const Layout& L, double* base, int32_t n,
                            double* w, double* work, double bound)
      : U{base + L.ut, L.mt, base + L.u_operations, base + L.u_runs, kernels.apply},
        V{base + L.vt, L.nt, base + L.v_operations, base + L.v_runs, kernels.apply},
        recurrence(n, w, work, bound, &U, &V) {}
  TransposedDiagonalisation(const TransposedDiagonalisation&) = delete;
  TransposedDiagonalisation& operator=(const TransposedDiagonalisation&) = delete;
  void finish() {
    U.finish();
    V.finish();
  }
};

void diagonalise_transposed(const Kernels& kernels, const Layout& L, double* base, int32_t n,
                            double* w, double* work, double bound) {
  TransposedDiagonalisation diagonalisation(kernels, L, base, n, w, work, bound);
  while (diagonalisation.recurrence.advance()) {
  }
  diagonalisation.finish();
}

// The selection sort of sort_singular_values run on w alone, with the column exchanges
// collected in order[c] (the original column that ends at position c), then U and V copied
// from their transposes into a and v in that order. Exchanges only move values, so this
// gives the bits of the exchanges themselves.
void sort_and_copy_back(const Kernels& kernels, const Layout& L, double* base, double* a, int32_t m, int32_t n, double* w,
                        double* v) {
  double* order = base + L.permutation;
  for (int32_t c = 0; c < n; ++c) order[c] = c;
  for (int32_t i = 0; i + 1 < n; ++i) {
    int32_t p = i;
    for (int32_t j = i + 1; j < n; ++j) {
      if (w[j] > w[p]) p = j;
    }
    if (p != i) {
      const double kept_order = order[i];
      order[i] = order[p];
      order[p] = kept_order;
      const double kept = w[i];
      w[i] = w[p];
      w[p] = kept;
    }
  }
  copy_rows_to_columns(kernels, base + L.ut, L.mt, order, m, n, a, n);
  copy_rows_to_columns(kernels, base + L.vt, L.nt, order, n, n, v, n);
}

// Phases 1 to 3 of one matrix into the workspace's layouts; returns the norm bound.
double reduce_and_accumulate(const Kernels& kernels, const Layout& L, double* base,
                             const double* a, int32_t m, int32_t n, double* w, double* work) {
  double* A = base + L.a_padded;
  double* V = base + L.v_padded;
  copy_padded(a, m, n, n, A, L.S);
  const double bound = kernels.bidiagonalise(A, m, n, L.S, w, work, base + L.row);
  kernels.accumulate_v(A, n, L.S, work, V, base + L.row);
  copy_columns_to_rows(kernels, V, n, n, L.S, base + L.vt, L.nt);
  kernels.accumulate_u(A, m, n, L.S, w, base + L.row);
  copy_columns_to_rows(kernels, A, m, n, L.S, base + L.ut, L.mt);
  return bound;
}

// One matrix of a batch on the vector layout, from its reduction to its QR iteration.
struct FastDecomposition {
  const SvdProblem& problem;
  Layout L;
  double* base;
  std::optional<TransposedDiagonalisation> diagonalisation;

  FastDecomposition(const Kernels& kernels, const SvdProblem& p)
      : problem(p), L(layout_of(p.m, p.n)), base(aligned_start(p.workspace)) {
    const double bound = reduce_and_accumulate(kernels, L, base, p.a, p.m, p.n, p.w, p.work);
    diagonalisation.emplace(kernels, L, base, p.n, p.w, p.work, bound);
  }
  void finish(const Kernels& kernels) {
    diagonalisation->finish();
    sort_and_copy_back(kernels, L, base, problem.a, problem.m, problem.n, problem.w, problem.v);
  }
};

// The matrices' QR iterations step by step in turn, then each one's sort.
void fast_svd_batch(const SvdProblem* const* problems, int32_t count) {
  const Kernels& kernels = current_kernels();
  std::optional<FastDecomposition> matrices[svd_batch_limit];
  for (int32_t b = 0; b < count; ++b) matrices[b].emplace(kernels, *problems[b]);
  bool running[svd_batch_limit];
  for (int32_t b = 0; b < count; ++b) running[b] = true;
  for (int32_t active = count; active > 0;) {
    for (int32_t b = 0; b < count; ++b) {
      if (running[b] && !matrices[b]->diagonalisation->recurrence.advance()) {
        running[b] = false;
        --active;
      }
    }
  }
  for (int32_t b = 0; b < count; ++b) matrices[b]->finish(kernels);
}

}  // namespace

// ---------------------------------------------------------------- sorting

void swap_columns(double* p, int32_t stride, int32_t count, int32_t i, int32_t j) {
  for (int32_t r = 0; r < count; ++r) {
    double& first = p[static_cast<std::ptrdiff_t>(r) * stride + i];
    double& second = p[static_cast<std::ptrdiff_t>(r) * stride + j];
    const double kept = first;
    first = second;
    second = kept;
  }
}

// Selection sort, largest first; the first of equal maxima is taken and a NaN never is.
void sort_singular_values(double* a, int32_t m, int32_t n, double* w, double* v) {
  for (int32_t i = 0; i + 1 < n; ++i) {
    int32_t p = i;
    for (int32_t j = i + 1; j < n; ++j) {
      if (w[j] > w[p]) p = j;
    }
    if (p != i) {
      swap_columns(a, n, m, i, p);
      swap_columns(v, n, n, i, p);
      const double kept = w[i];
      w[i] = w[p];
      w[p] = kept;
    }
  }
}

// ---------------------------------------------------------------- entry points

std::size_t svd_workspace_size(int32_t m, int32_t n) {
  if (m < n || n <= 0) return 0;
  return layout_of(m, n).total;
}

namespace {

// Whether svd on this problem takes the vector layout; otherwise it is done by itself.
bool takes_fast_path(const SvdProblem& p) {
  // Up to three columns, copying into the vector layout costs more than the lanes save; the
  // reference is the same computation.
  return p.m >= p.n && p.n > 3;
}

void svd_alone(const SvdProblem& p) {
  if (p.m < p.n) {
    std::fputs("SVD: input matrix has more columns than rows", stdout);
    std::fflush(stdout);
    return;
  }
  if (p.n == 0) return;
  svd_reference(p.a, p.m, p.n, p.w, p.v, p.work);
}

}  // namespace

void svd(double* a, int32_t m, int32_t n, double* w, double* v, double* work,
         double* workspace) {
  const SvdProblem problem{a, m, n, w, v, work, workspace};
  svd_batch(&problem, 1);
}

void svd_batch(const SvdProblem* problems, int32_t count) {
  for (int32_t first = 0; first < count;) {
    const SvdProblem* batch[svd_batch_limit];
    int32_t size = 0;
    for (; first < count && size < svd_batch_limit; ++first) {
      if (takes_fast_path(problems[first])) {
        batch[size++] = &problems[first];
      } else {
        svd_alone(problems[first]);
      }
    }
    if (size > 0) fast_svd_batch(batch, size);
  }
}

void svd(double* a, int32_t m, int32_t n, double* w, double* v, double* work) {
  thread_local std::vector<double> scratch;
  const std::size_t needed = svd_workspace_size(m, n);
  if (scratch.size() < needed) scratch.resize(needed);
  svd(a, m, n, w, v, work, scratch.data());
}

// ---------------------------------------------------------------- phases for tests

double bidiagonalise(double* a, int32_t m, int32_t n, double* w, double* work,
                     double* workspace) {
  const Layout L = layout_of(m, n);
  double* A = aligned_start(workspace) + L.a_padded;
  copy_padded(a, m, n, n, A, L.S);
  const double bound =
      current_kernels().bidiagonalise(A, m, n, L.S, w, work, aligned_start(workspace) + L.row);
  for (int32_t r = 0; r < m; ++r) {
    std::memcpy(a + static_cast<std::ptrdiff_t>(r) * n, A + static_cast<std::ptrdiff_t>(r) * L.S,
                sizeof(double) * n);
  }
  return bound;
}

void accumulate_v(const double* a, int32_t n, const double* work, double* v, double* workspace) {
  const Layout L = layout_of(n, n);
  double* A = aligned_start(workspace) + L.a_padded;
  double* V = aligned_start(workspace) + L.v_padded;
  copy_padded(a, n, n, n, A, L.S);
  current_kernels().accumulate_v(A, n, L.S, work, V, aligned_start(workspace) + L.row);
  for (int32_t r = 0; r < n; ++r) {
    std::memcpy(v + static_cast<std::ptrdiff_t>(r) * n, V + static_cast<std::ptrdiff_t>(r) * L.S,
                sizeof(double) * n);
  }
}

void accumulate_u(double* a, int32_t m, int32_t n, const double* w, double* workspace) {
  const Layout L = layout_of(m, n);
  double* A = aligned_start(workspace) + L.a_padded;
  copy_padded(a, m, n, n, A, L.S);
  current_kernels().accumulate_u(A, m, n, L.S, w, aligned_start(workspace) + L.row);
  for (int32_t r = 0; r < m; ++r) {
    std::memcpy(a + static_cast<std::ptrdiff_t>(r) * n, A + static_cast<std::ptrdiff_t>(r) * L.S,
                sizeof(double) * n);
  }
}

void diagonalise(double* a, int32_t m, int32_t n, double* w, double* v, double* work,
                 double bound, double* workspace) {
  const Kernels& kernels = current_kernels();
  const Layout L = layout_of(m, n);
  double* base = aligned_start(workspace);
  copy_columns_to_rows(kernels, a, m, n, n, base + L.ut, L.mt);
  copy_columns_to_rows(kernels, v, n, n, n, base + L.vt, L.nt);
  diagonalise_transposed(kernels, L, base, n, w, work, bound);
  double* order = base + L.permutation;
  for (int32_t c = 0; c < n; ++c) order[c] = c;
  copy_rows_to_columns(kernels, base + L.ut, L.mt, order, m, n, a, n);
  copy_rows_to_columns(kernels, base + L.vt, L.nt, order, n, n, v, n);
}

void sort_by_permutation(double* a, int32_t m, int32_t n, double* w, double* v,
                         double* workspace) {
  const Kernels& kernels = current_kernels();
  const Layout L = layout_of(m, n);
  double* base = aligned_start(workspace);
  copy_columns_to_rows(kernels, a, m, n, n, base + L.ut, L.mt);
  copy_columns_to_rows(kernels, v, n, n, n, base + L.vt, L.nt);
  sort_and_copy_back(kernels, L, base, a, m, n, w, v);
}

}  // namespace plumo
