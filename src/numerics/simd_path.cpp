// SPDX-License-Identifier: Apache-2.0
#include "numerics/simd_path.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace plumo {

namespace {

// Checks from the highest path down: avx512vnni needs avx512f together with VNNI, BW and VL, and
// avx512f without them gives avx512.
SimdPath best_path() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
      return SimdPath::avx512vnni;
    }
    return SimdPath::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return SimdPath::avx2;
  return SimdPath::baseline;
}

// Keeps the path with the smaller enum value, so a request above what the CPU has drops to the
// CPU's best.
SimdPath lower_of(SimdPath a, SimdPath b) {
  return static_cast<int>(a) <= static_cast<int>(b) ? a : b;
}

// -1 until first use; then the chosen path. Kernels read it once per call.
std::atomic<int> chosen{-1};

}  // namespace

SimdPath simd_path() {
  // Threads racing on first use may each work out a path; the compare-exchange keeps whichever was
  // stored first and each caller reloads it, so all return the same value until force_simd_path
  // stores another.
  int path = chosen.load(std::memory_order_relaxed);
  if (path < 0) {
    int unset = -1;
    const SimdPath wanted = choose_simd_path(std::getenv("PLUMO_CPU"), best_path());
    chosen.compare_exchange_strong(unset, static_cast<int>(wanted));
    path = chosen.load(std::memory_order_relaxed);
  }
  return static_cast<SimdPath>(path);
}

std::vector<SimdPath> available_simd_paths() {
  std::vector<SimdPath> paths;
  // Every enum value from 0 up to the best counts as runnable, since the values are contiguous.
  for (int path = 0; path <= static_cast<int>(best_path()); ++path) {
    paths.push_back(static_cast<SimdPath>(path));
  }
  return paths;
}

void force_simd_path(SimdPath path) {
  chosen.store(static_cast<int>(lower_of(path, best_path())), std::memory_order_relaxed);
}

const char* simd_path_name(SimdPath path) {
  switch (path) {
    case SimdPath::avx512vnni: return "avx512vnni";
    case SimdPath::avx512: return "avx512";
    case SimdPath::avx2: return "avx2";
    case SimdPath::baseline: break;
  }
  return "baseline";
}

SimdPath choose_simd_path(const char* requested, SimdPath best) {
  if (requested == nullptr) return best;
  for (SimdPath path :
       {SimdPath::baseline, SimdPath::avx2, SimdPath::avx512, SimdPath::avx512vnni}) {
    // The name must match exactly and case-sensitively; "avx512" on an avx2 CPU gives avx2.
    if (std::strcmp(requested, simd_path_name(path)) == 0) return lower_of(path, best);
  }
  return best;
}

}  // namespace plumo
