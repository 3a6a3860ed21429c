// SPDX-License-Identifier: Apache-2.0
// Which vector instruction set the numeric kernels use, chosen once at run time so that one
// binary serves every x86-64. Every path gives the same bits; a lower one can be forced.
#pragma once

#include <vector>

namespace plumo {

// avx512vnni is avx512 plus the integer dot products of AVX512-VNNI (and BW, VL), which
// only the k-means bounds use; every other kernel runs its avx512 form there.
enum class SimdPath { baseline = 0, avx2 = 1, avx512 = 2, avx512vnni = 3 };

// The path the kernels take: the best this CPU has, lowered by the environment variable
// PLUMO_CPU ("baseline", "avx2", "avx512" or "avx512vnni"; a path the CPU lacks, or any other value,
// leaves the best one). Read once, on first use.
SimdPath simd_path();

// The paths this CPU can run, lowest first; baseline is always there.
std::vector<SimdPath> available_simd_paths();

// Makes the kernels take `path` from now on (for tests and benchmarks comparing paths);
// a path the CPU cannot run is lowered to the best one it can.
void force_simd_path(SimdPath path);

const char* simd_path_name(SimdPath path);

// The decision behind simd_path(): `requested` is PLUMO_CPU's value (null when unset) and
// `best` the best path the CPU has.
SimdPath choose_simd_path(const char* requested, SimdPath best);

}  // namespace plumo
