// SPDX-License-Identifier: Apache-2.0
// The choice of vector path: PLUMO_CPU can lower it, never raise it past the CPU.
#include <gtest/gtest.h>

#include "numerics/simd_path.hpp"

namespace {

using plumo::SimdPath;

// One row of the table: the requested name, null when nothing is requested, the best path this CPU
// offers, and the path choose_simd_path must return.
struct ChoiceCase {
  const char* name;
  const char* requested;
  SimdPath best;
  SimdPath expected;
};

class SimdPathChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SimdPathChoice, FollowsTheRequestUpToTheCpu) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(plumo::choose_simd_path(c.requested, c.best), c.expected);
}

// Each name in the table is matched exactly, so "sse4", an empty string and "AVX2" are all ignored
// and best is kept. A name above best gives best. A lower name is taken, and asking for avx512 on
// an avx512vnni CPU gives avx512.
INSTANTIATE_TEST_SUITE_P(
    Requests, SimdPathChoice,
    ::testing::Values(
        ChoiceCase{"unset", nullptr, SimdPath::avx512, SimdPath::avx512},
        ChoiceCase{"lower", "baseline", SimdPath::avx512, SimdPath::baseline},
        ChoiceCase{"middle", "avx2", SimdPath::avx512, SimdPath::avx2},
        ChoiceCase{"same", "avx2", SimdPath::avx2, SimdPath::avx2},
        ChoiceCase{"above_cpu", "avx512", SimdPath::avx2, SimdPath::avx2},
        ChoiceCase{"above_baseline_cpu", "avx2", SimdPath::baseline, SimdPath::baseline},
        ChoiceCase{"unknown_word", "sse4", SimdPath::avx512, SimdPath::avx512},
        ChoiceCase{"empty", "", SimdPath::avx2, SimdPath::avx2},
        ChoiceCase{"case_matters", "AVX2", SimdPath::avx512, SimdPath::avx512},
        ChoiceCase{"integer_products_off", "avx512", SimdPath::avx512vnni, SimdPath::avx512},
        ChoiceCase{"integer_products_on", "avx512vnni", SimdPath::avx512vnni,
                   SimdPath::avx512vnni},
        ChoiceCase{"integer_products_missing", "avx512vnni", SimdPath::avx512,
                   SimdPath::avx512}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(SimdPath, ForcingStaysWithinTheAvailablePaths) {
  const std::vector<SimdPath> available = plumo::available_simd_paths();
  ASSERT_FALSE(available.empty());
  EXPECT_EQ(available.front(), SimdPath::baseline);
  // The path in use is process-wide state that force_simd_path changes, so it is saved here and
  // restored after the loop.
  const SimdPath before = plumo::simd_path();
  for (SimdPath path :
       {SimdPath::baseline, SimdPath::avx2, SimdPath::avx512, SimdPath::avx512vnni}) {
    plumo::force_simd_path(path);
    const SimdPath taken = plumo::simd_path();
    EXPECT_LE(static_cast<int>(taken), static_cast<int>(path));
    // std::min and the int casts rely on the enumerators running from baseline up to avx512vnni.
    // For example, forcing avx512 when available.back() is avx2 gives avx2.
    EXPECT_EQ(taken, std::min(path, available.back()));
  }
  plumo::force_simd_path(before);
}

}  // namespace
