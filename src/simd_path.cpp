/*
 * Chooses which instruction path the vector kernels take: the highest of baseline, avx2 and avx512
 * that the CPU supports, or the one named in PLUMO_CPU, lowered to what the CPU supports. The
 * first call to simd_path makes the choice and keeps it in an atomic, and force_simd_path
 * overwrites it later. Comparisons and the listing assume the enumerators count upward from 0 as
 * baseline, avx2, avx512.
 */
#include "simd_path.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace plumo {

namespace {

SimdPath best_path() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SimdPath::avx512;
  if (__builtin_cpu_supports("avx2")) return SimdPath::avx2;
  return SimdPath::baseline;
}

// A request above the CPU's best path is lowered to that best, so avx512 on an avx2-only CPU gives
// avx2.
SimdPath clamp_to_cpu(SimdPath wanted) {
  const SimdPath best = best_path();
  return static_cast<int>(wanted) <= static_cast<int>(best) ? wanted : best;
}

SimdPath path_from_environment() {
  const char* wanted = std::getenv("PLUMO_CPU");
  if (wanted == nullptr) return best_path();
  for (SimdPath path : {SimdPath::baseline, SimdPath::avx2, SimdPath::avx512}) {
    // Names must match exactly; an unknown or misspelt name falls through to the best path.
    if (std::strcmp(wanted, simd_path_name(path)) == 0) return clamp_to_cpu(path);
  }
  return best_path();
}

// -1 until first use; then the chosen path. Kernels read it once per call.
std::atomic<int> chosen{-1};

}  // namespace

SimdPath simd_path() {
  int path = chosen.load(std::memory_order_relaxed);
  if (path < 0) {
    int unset = -1;
    // When threads race, only the first exchange from -1 stores, and each thread then reloads that
    // stored value, so all of them agree.
    chosen.compare_exchange_strong(unset, static_cast<int>(path_from_environment()));
    path = chosen.load(std::memory_order_relaxed);
  }
  return static_cast<SimdPath>(path);
}

std::vector<SimdPath> available_simd_paths() {
  std::vector<SimdPath> paths;
  for (int path = 0; path <= static_cast<int>(best_path()); ++path) {
    paths.push_back(static_cast<SimdPath>(path));
  }
  return paths;
}

void force_simd_path(SimdPath path) {
  chosen.store(static_cast<int>(clamp_to_cpu(path)), std::memory_order_relaxed);
}

const char* simd_path_name(SimdPath path) {
  switch (path) {
    case SimdPath::avx512: return "avx512";
    case SimdPath::avx2: return "avx2";
    // Any value outside the three enumerators also ends up named "baseline".
    case SimdPath::baseline: break;
  }
  return "baseline";
}

}  // namespace plumo
