// SPDX-License-Identifier: Apache-2.0
// The tile pipeline against the code it replaced, on real tiles, one core.
// Tiles are cut from samples/astronaut_noisy_sigma15_seed7.png (512 x 512) as a full-size run
// cuts them: 4 x 4 tiles, the interior ones 160 x 160 (a 128-pixel core and two 16-pixel
// margins), whose noise table measures 145 x 145 patches of 16 x 16 and whose patch matrix
// is 5776 x 300, clustered into 256 clusters of about 22 members.
//
// Each pair runs interleaved in random order and repeated (defaults below, overridable by the
// usual --benchmark_* flags); the last lines give, per pair, the median CPU time of the
// reference over that of the replacement.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>

#include "denoiser/cluster_shrinkage.hpp"
#include "numerics/kmeans.hpp"
#include "denoiser/noise_levels.hpp"
#include "denoiser/patch_matrices.hpp"
#include "denoiser/tile_pipeline.hpp"
#include "denoiser/tile_scheduler.hpp"

#ifndef PLUMO_SOURCE_DIR
#error "PLUMO_SOURCE_DIR names the source tree"
#endif

namespace {

const cv::Mat& sample_photograph() {
  static const cv::Mat photo =
      cv::imread(std::string(PLUMO_SOURCE_DIR) + "/samples/astronaut_noisy_sigma15_seed7.png",
                 cv::IMREAD_COLOR);
  if (photo.empty()) {
    std::fprintf(stderr, "cannot read the sample photograph\n");
    std::exit(2);
  }
  return photo;
}

// The widened tile of task `index` of a full-size run on the sample. Of the interior ones,
// 6 has the most flat 16 x 16 patches (7688 of 21025) and 9 the fewest (620); index -1 is a
// 160 x 160 tile of uniform grey under noise of sigma 15, all flat: the noise table's worst case.
cv::Mat sample_tile(int index) {
  if (index < 0) {
    cv::Mat tile(160, 160, CV_8UC3);
    cv::RNG(15).fill(tile, cv::RNG::NORMAL, 128, 15);
    return tile;
  }
  const cv::Mat& photo = sample_photograph();
  const plumo::TileGrid grid = plumo::make_tile_grid(photo.rows, photo.cols, 128);
  const plumo::TileBounds b = plumo::tile_bounds(grid, index, 128, 16);
  return photo(cv::Range(b.ys, b.ye), cv::Range(b.xs, b.xe)).clone();
}

cv::Mat grey_levels(const cv::Mat& tile) {
  cv::Mat grey, levels;
  cv::cvtColor(tile, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(levels, CV_64F, 1.0, 0.0);
  levels.convertTo(levels, -1, 1.0 / 255.0, 0.0);
  return levels;
}

// ---------------------------------------------------------------- noise level table

void BM_NoiseTable_Reference(benchmark::State& state) {
  const cv::Mat grey = grey_levels(sample_tile(static_cast<int>(state.range(0))));
  cv::Mat noise;
  for (auto _ : state) {
    plumo::estimate_noise_levels_reference(grey, noise);
    benchmark::DoNotOptimize(noise.data);
  }
}

void BM_NoiseTable_Banded(benchmark::State& state) {
  const cv::Mat grey = grey_levels(sample_tile(static_cast<int>(state.range(0))));
  cv::Mat noise;
  plumo::NoiseLevelScratch scratch;  // a worker's, reused from tile to tile
  for (auto _ : state) {
    plumo::estimate_noise_levels(grey, noise, scratch);
    benchmark::DoNotOptimize(noise.data);
  }
}

BENCHMARK(BM_NoiseTable_Reference)->Arg(6)->Arg(9)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoiseTable_Banded)->Arg(6)->Arg(9)->Arg(-1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- cluster shrinkage

// The patch matrix, labels and noise table of a tile, as the pipeline hands them over to the
// shrinkage of its 256 clusters.
struct ClusteredTile {
  cv::Mat patches, labels, noise;
};

ClusteredTile clustered_tile(int index) {
  const cv::Mat tile = sample_tile(index);
  ClusteredTile t;
  plumo::estimate_noise_levels(grey_levels(tile), t.noise);
  cv::Mat colour;
  tile.convertTo(colour, CV_64F, 1.0, 0.0);
  colour.convertTo(colour, -1, 1.0 / 255.0, 0.0);
  plumo::extract_patches(colour, t.patches, 10, 2);
  plumo::KMeans* km = plumo::kmeans_create(t.patches.ptr<double>(), t.patches.rows, t.patches.cols, 256);
  plumo::kmeans_run(km);
  t.labels = cv::Mat(t.patches.rows, 1, CV_32S, km->labels).clone();
  plumo::kmeans_release(km);
  return t;
}

void BM_DenoiseClusters_Reference(benchmark::State& state) {
  const ClusteredTile t = clustered_tile(static_cast<int>(state.range(0)));
  cv::Mat P;
  for (auto _ : state) {
    state.PauseTiming();
    t.patches.copyTo(P);
    state.ResumeTiming();
    for (int i = 0; i < 256; ++i) plumo::denoise_cluster(i, P, t.labels, t.noise);
    benchmark::DoNotOptimize(P.data);
  }
}

void BM_DenoiseClusters_Scratch(benchmark::State& state) {
  const ClusteredTile t = clustered_tile(static_cast<int>(state.range(0)));
  cv::Mat P;
  plumo::ClusterScratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    t.patches.copyTo(P);
    state.ResumeTiming();
    plumo::denoise_clusters(P, t.labels, 256, t.noise, scratch);
    benchmark::DoNotOptimize(P.data);
  }
}

BENCHMARK(BM_DenoiseClusters_Reference)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenoiseClusters_Scratch)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- whole tile

void BM_DenoiseTile_Reference(benchmark::State& state) {
  const cv::Mat tile = sample_tile(static_cast<int>(state.range(0)));
  cv::Mat out;
  for (auto _ : state) {
    plumo::denoise_tile_reference(tile, out, 10, 256, 2);
    benchmark::DoNotOptimize(out.data);
  }
}

void BM_DenoiseTile_Workspace(benchmark::State& state) {
  const cv::Mat tile = sample_tile(static_cast<int>(state.range(0)));
  cv::Mat out;
  plumo::TileWorkspace workspace;  // a worker's, kept from tile to tile
  for (auto _ : state) {
    plumo::denoise_tile_in_workspace(workspace, tile, out, 10, 256, 2);
    benchmark::DoNotOptimize(out.data);
  }
}

BENCHMARK(BM_DenoiseTile_Reference)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenoiseTile_Workspace)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- ratios

struct Pair {
  const char* what;
  const char* reference;
  const char* replacement;
};

const Pair pairs[] = {
    {"noise table", "BM_NoiseTable_Reference", "BM_NoiseTable_Banded"},
    {"shrinkage of 256 clusters", "BM_DenoiseClusters_Reference", "BM_DenoiseClusters_Scratch"},
    {"denoise_tile", "BM_DenoiseTile_Reference", "BM_DenoiseTile_Workspace"},
};

// The console table as usual, and at the end the ratio of the medians of every pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!single && run.aggregate_name != "median") continue;
      times_[run.run_name.function_name][run.run_name.args] = run.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nmedian CPU time, reference / replacement:\n");
    for (const Pair& pair : pairs) {
      const auto& reference = times_[pair.reference];
      const auto& replacement = times_[pair.replacement];
      for (const auto& [args, time] : reference) {
        const auto found = replacement.find(args);
        if (found == replacement.end() || found->second <= 0) continue;
        std::printf("  %-28s %-6s %6.2fx\n", pair.what, args.c_str(), time / found->second);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // One core: neither OpenCV nor the scheduler may spread a benchmark over threads.
  cv::setNumThreads(0);
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  const auto given = [&](const char* flag) {
    return std::any_of(args.begin(), args.end(),
                       [flag](const char* a) { return std::string(a).rfind(flag, 0) == 0; });
  };
  if (!given("--benchmark_repetitions")) args.push_back(&repetitions[0]);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(&interleave[0]);
  if (!given("--benchmark_report_aggregates_only")) args.push_back(&aggregates[0]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
