// SPDX-License-Identifier: Apache-2.0
// Timings of the denoiser's kernels at the sizes an interior tile gives them.
// An interior tile is 160 x 160 pixels (a 128-pixel core and two 16-pixel margins): 5776
// patches of 300 values, clustered into 256 clusters of about 22 members, so a typical
// decomposition is 300 x 22; a cluster as large as its patches are long gives 300 x 300.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>

#include "numerics/kmeans.hpp"
#include "denoiser/tile_pipeline.hpp"
#include "numerics/svd.hpp"

namespace {

std::vector<double> random_values(size_t count, uint64_t seed) {
  std::vector<double> values(count);
  cv::RNG rng(seed);
  for (double& v : values) v = rng.uniform(0.0, 1.0);
  return values;
}

void BM_Svd(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const std::vector<double> input = random_values(static_cast<size_t>(m) * n, 1);
  std::vector<double> a(input.size()), w(n), v(static_cast<size_t>(n) * n), work(n);
  for (auto _ : state) {
    a = input;
    plumo::svd(a.data(), m, n, w.data(), v.data(), work.data());
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_Svd)->Args({300, 22})->Args({300, 2})->Args({300, 300})->Unit(benchmark::kMicrosecond);

// One whole clustering of an interior tile's patch matrix (up to three passes).
void BM_KMeansInteriorTile(benchmark::State& state) {
  const std::vector<double> patches = random_values(5776 * 300, 2);
  for (auto _ : state) {
    plumo::KMeans* km = plumo::kmeans_create(patches.data(), 5776, 300, 256);
    plumo::kmeans_run(km);
    benchmark::DoNotOptimize(km->labels[0]);
    plumo::kmeans_release(km);
  }
}
BENCHMARK(BM_KMeansInteriorTile)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole pipeline on one interior tile of noisy shading.
void BM_DenoiseInteriorTile(benchmark::State& state) {
  cv::Mat tile(160, 160, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(tile, cv::RNG::NORMAL, 128, 20);
  cv::Mat out;
  for (auto _ : state) {
    plumo::denoise_tile(tile, out, 10, 256, 2);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_DenoiseInteriorTile)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
