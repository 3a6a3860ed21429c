// SPDX-License-Identifier: Apache-2.0
// The k-means of one tile: today's exact assignment (16 centroids at a time) against the
// bounded one, on real tiles, run alternately in the same process.
//
// Sizes: an interior tile is 160 x 160 pixels (a 128-pixel core and two 16-pixel margins);
// 10 x 10 patches at step 2 give 76 x 76 = 5776 rows of 300 values (BGR, scaled to [0, 1]),
// clustered into k = 256 clusters, as the denoiser does. The tiles are cut from the bundled
// sample at three positions of different content (face, flag and background, suit) with
// extra Gaussian noise of sigma 5, 15, 25 and 50 (on the 0..255 scale, fixed seeds).
//
// Each benchmark iteration times (in thread CPU time) the old and the new code once each,
// alternating, so that the load of the machine hits both alike; the counters give both times and their ratio,
// and the summary at the end the geometric mean of the ratios per vector path. The new code
// is measured on every path the CPU has up to the one chosen (PLUMO_CPU=baseline|avx2|
// avx512|avx512vnni lowers it), each benchmark named with its path; the old code (the first
// straightforward build's assignment and update) always takes its AVX2 clone where the CPU
// has AVX2. Run pinned to one core, e.g. taskset -c 3 build/bench/bench_kmeans.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "numerics/kmeans.hpp"
#include "numerics/nearest_centroid.hpp"
#include "denoiser/patch_matrices.hpp"
#include "numerics/simd_path.hpp"

namespace {

constexpr int tile_side = 160;
constexpr int clusters = 256;

struct TileCase {
  const char* place;
  int y, x;
};
const TileCase tile_places[] = {{"face", 40, 170}, {"flag", 10, 10}, {"suit", 330, 200}};
const int noise_sigmas[] = {5, 15, 25, 50};

struct Patches {
  cv::Mat P;  // N x 300, CV_64F
  std::string name;
};

Patches make_patches(const TileCase& place, int sigma) {
  const cv::Mat image = cv::imread(PLUMO_SAMPLE, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::fprintf(stderr, "cannot read %s\n", PLUMO_SAMPLE);
    std::exit(1);
  }
  cv::Mat tile = image(cv::Rect(place.x, place.y, tile_side, tile_side)).clone();
  cv::Mat noise(tile.size(), CV_32FC3);
  cv::RNG rng(1000 + sigma);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
  cv::Mat noisy;
  tile.convertTo(noisy, CV_32FC3);
  noisy += noise;
  noisy.convertTo(tile, CV_8UC3);
  cv::Mat colour;
  tile.convertTo(colour, CV_64F, 1.0, 0.0);
  colour.convertTo(colour, -1, 1.0 / 255.0, 0.0);
  Patches patches;
  plumo::extract_patches(colour, patches.P, 10, 2);
  patches.name = std::string(place.place) + "/sigma" + std::to_string(sigma);
  return patches;
}

// Today's pass: the centroids transposed, then every distance exact, 16 centroids at a time.
void assign_today(plumo::KMeans* km) {
  plumo::transpose_centroids(km->centroids, km->k, km->M, km->centroids_by_dimension);
  plumo::assign_nearest_centroids(km->PP, km->N, km->M, km->centroids_by_dimension, km->k,
                                  km->dists, km->labels);
}

// Today's whole run: kmeans_create + the loop of kmeans_run with today's assignment and the
// element-by-element update.
plumo::KMeans* run_today(const cv::Mat& P) {
  plumo::KMeans* km = plumo::kmeans_create(P.ptr<double>(), P.rows, P.cols, clusters);
  km->iter = 0;
  do {
    std::memcpy(km->prev_labels, km->labels, sizeof(int32_t) * km->N);
    assign_today(km);
    plumo::kmeans_update_reference(km);
    km->iter += 1;
  } while (!plumo::kmeans_converged(km));
  return km;
}

// The calling thread's CPU time in seconds: on a shared machine the time a thread waits for
// a core is no cost of the code, and would otherwise land on whichever code was running.
double thread_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double seconds_since(double start) { return thread_seconds() - start; }

// Ratios per path (indexed by the SimdPath value).
std::vector<double>& run_ratios(plumo::SimdPath path) {
  static std::vector<double> ratios[4];
  return ratios[static_cast<int>(path)];
}
std::vector<double>& pass_ratios(plumo::SimdPath path) {
  static std::vector<double> ratios[4];
  return ratios[static_cast<int>(path)];
}

struct PathCase {
  const Patches* patches;
  plumo::SimdPath path;
};

void check_same(const plumo::KMeans* a, const plumo::KMeans* b, benchmark::State& state) {
  const bool same =
      a->iter == b->iter &&
      std::memcmp(a->labels, b->labels, sizeof(int32_t) * a->N) == 0 &&
      std::memcmp(a->centroids, b->centroids, sizeof(double) * a->k * a->M) == 0;
  if (!same) state.SkipWithError("results differ from today's code");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// A whole clustering (kmeans_create + kmeans_run); iteration time is the new code's. One
// untimed run of each first, so that both find their memory as a tile task after the first
// finds it. The ratio is the median
// of the per-iteration ratios, which a burst of load on the shared machine moves least.
void BM_KMeansRun(benchmark::State& state, PathCase c) {
  const Patches* patches = c.patches;
  plumo::force_simd_path(c.path);
  plumo::kmeans_release(run_today(patches->P));
  {
    plumo::KMeans* km = plumo::kmeans_create(patches->P.ptr<double>(), patches->P.rows,
                                             patches->P.cols, clusters);
    plumo::kmeans_run(km);
    plumo::kmeans_release(km);
  }
  double today = 0.0, fast = 0.0;
  std::vector<double> ratios;
  int64_t passes = 0;
  for (auto _ : state) {
    // The new run first, so that it finds the record its thread kept, as a worker does from
    // its second tile on; today's run then makes its record afresh, as today's code did.
    double start = thread_seconds();
    plumo::KMeans* new_km = plumo::kmeans_create(patches->P.ptr<double>(), patches->P.rows,
                                                 patches->P.cols, clusters);
    plumo::kmeans_run(new_km);
    const double elapsed = seconds_since(start);
    fast += elapsed;
    start = thread_seconds();
    plumo::KMeans* old_km = run_today(patches->P);
    const double old_elapsed = seconds_since(start);
    today += old_elapsed;
    ratios.push_back(old_elapsed / elapsed);
    state.SetIterationTime(elapsed);
    check_same(old_km, new_km, state);
    passes = new_km->iter;
    plumo::kmeans_release(old_km);
    plumo::kmeans_release(new_km);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["today_ms"] = 1e3 * today / n;
  state.counters["new_ms"] = 1e3 * fast / n;
  state.counters["ratio"] = median(ratios);
  state.counters["passes"] = static_cast<double>(passes);
  run_ratios(c.path).push_back(median(ratios));
}

// The second pass of a run: the assignment from the centroids of the first update, each
// time starting from the labels of the first pass (the new code uses them as a hint).
void BM_AssignPass(benchmark::State& state, PathCase c) {
  const Patches* patches = c.patches;
  plumo::force_simd_path(c.path);
  plumo::KMeans* km = plumo::kmeans_create(patches->P.ptr<double>(), patches->P.rows,
                                           patches->P.cols, clusters);
  plumo::kmeans_assign(km);
  plumo::kmeans_update(km);
  const std::vector<int32_t> first_labels(km->labels, km->labels + km->N);
  // The one-centroid loop, once: the form both others must equal.
  double start = thread_seconds();
  plumo::kmeans_assign_reference(km);
  const double reference = seconds_since(start);
  const std::vector<int32_t> reference_labels(km->labels, km->labels + km->N);
  std::vector<int32_t> today_labels(km->N);
  double today = 0.0, fast = 0.0;
  std::vector<double> ratios;
  for (auto _ : state) {
    start = thread_seconds();
    assign_today(km);
    const double old_elapsed = seconds_since(start);
    today += old_elapsed;
    std::memcpy(today_labels.data(), km->labels, sizeof(int32_t) * km->N);
    std::memcpy(km->labels, first_labels.data(), sizeof(int32_t) * km->N);
    start = thread_seconds();
    plumo::kmeans_assign(km);
    const double elapsed = seconds_since(start);
    fast += elapsed;
    ratios.push_back(old_elapsed / elapsed);
    state.SetIterationTime(elapsed);
    if (std::memcmp(today_labels.data(), km->labels, sizeof(int32_t) * km->N) != 0 ||
        std::memcmp(reference_labels.data(), km->labels, sizeof(int32_t) * km->N) != 0) {
      state.SkipWithError("labels differ from the one-centroid loop");
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["today_ms"] = 1e3 * today / n;
  state.counters["new_ms"] = 1e3 * fast / n;
  state.counters["ratio"] = median(ratios);
  state.counters["reference_ms"] = 1e3 * reference;
  state.counters["exact_per_row"] =
      static_cast<double>(plumo::centroid_search_exact_count(km->search)) / km->N;
  state.counters["products_per_row"] =
      static_cast<double>(plumo::centroid_search_product_count(km->search)) / km->N;
  pass_ratios(c.path).push_back(median(ratios));
  plumo::kmeans_release(km);
}

double geometric_mean(const std::vector<double>& values) {
  double log_sum = 0.0;
  for (double v : values) log_sum += std::log(v);
  return values.empty() ? 0.0 : std::exp(log_sum / static_cast<double>(values.size()));
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Patches> tiles;
  for (const TileCase& place : tile_places) {
    for (int sigma : noise_sigmas) tiles.push_back(make_patches(place, sigma));
  }
  std::vector<plumo::SimdPath> paths;
  for (plumo::SimdPath path : plumo::available_simd_paths()) {
    if (static_cast<int>(path) <= static_cast<int>(plumo::simd_path())) paths.push_back(path);
  }
  for (plumo::SimdPath path : paths) {
    const std::string name = plumo::simd_path_name(path);
    for (const Patches& tile : tiles) {
      benchmark::RegisterBenchmark(("KMeansRun/" + name + "/" + tile.name).c_str(), BM_KMeansRun,
                                   PathCase{&tile, path})
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
  }
  for (plumo::SimdPath path : paths) {
    const std::string name = plumo::simd_path_name(path);
    for (const Patches& tile : tiles) {
      benchmark::RegisterBenchmark(("AssignPass/" + name + "/" + tile.name).c_str(),
                                   BM_AssignPass, PathCase{&tile, path})
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (plumo::SimdPath path : paths) {
    if (run_ratios(path).empty() && pass_ratios(path).empty()) continue;
    std::printf("path %s: geometric mean ratio, whole runs %.2f (%zu tiles), passes %.2f (%zu)\n",
                plumo::simd_path_name(path), geometric_mean(run_ratios(path)),
                run_ratios(path).size(), geometric_mean(pass_ratios(path)),
                pass_ratios(path).size());
  }
  return 0;
}
