// SPDX-License-Identifier: Apache-2.0
// The decomposition, reference against fast, on real inputs: the centred clusters of one
// interior tile of the bundled sample photograph (160 x 160 pixels, 5776 patches of
// 10 x 10 x 3 = 300 samples, 256 k-means clusters, as the denoiser makes them).
// Shapes: a cluster of c members becomes a 300 x c matrix (transposed, as the denoiser hands
// it over); 2, 18 and 22 members are the small and typical clusters (the median is about
// 20), 115 members a large one, and 120 x 120 a square cut of a large cluster. "tile" runs
// every cluster of two or more members of the tile in turn: one tile's whole share.
//
// Each runs interleaved with the others, repeated, and the minimum CPU time counts, since the
// machine is shared; the table at the end gives the reference, one matrix at a time and
// svd_batch (batches of three copies of a matrix, or a tile's clusters three by three,
// largest first), their ratios per shape, the total over the five shapes and which vector path ran (PLUMO_CPU=baseline|avx2|avx512
// forces a lower one). One core: the routine is single-threaded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sample_clusters.hpp"
#include "numerics/simd_path.hpp"
#include "numerics/svd.hpp"
#include "numerics/svd_reference.hpp"

namespace {

using plumo_test::ClusterMatrix;

struct Shape {
  std::string name;
  std::vector<ClusterMatrix> matrices;  // decomposed one after the other
};

const char* const reference_prefix = "svd_reference/";
const char* const fast_prefix = "svd_fast/";
const char* const batched_prefix = "svd_batch/";

std::vector<Shape> make_shapes() {
  const plumo_test::SampleClusters clusters(
      std::string(PLUMO_SOURCE_DIR) + "/samples/astronaut_noisy_sigma15_seed7.png", 176, 176);
  std::vector<Shape> shapes;
  const std::pair<int32_t, int32_t> wanted[] = {{2, 300}, {18, 300}, {22, 300}, {115, 300},
                                                {120, 120}};
  for (const auto& [members, samples] : wanted) {
    const ClusterMatrix matrix = clusters.centred(members, samples);
    if (matrix.a.empty()) continue;
    shapes.push_back({std::to_string(matrix.m) + "x" + std::to_string(matrix.n), {matrix}});
  }
  shapes.push_back({"tile", clusters.all_clusters()});
  return shapes;
}

// A matrix alone is decomposed in a batch of this many copies of it; a tile's clusters go in
// batches of consecutive ones, largest first, as the denoiser hands them over.
constexpr int32_t copies = plumo::svd_batch_limit;

// Scratch for every matrix of a shape, allocated before timing.
struct Buffers {
  std::vector<double> a, w, v, work, workspace;
  explicit Buffers(const std::vector<ClusterMatrix>& matrices) {
    std::size_t mn = 0, n = 0, space = 0;
    for (const ClusterMatrix& matrix : matrices) {
      mn = std::max(mn, matrix.a.size());
      n = std::max(n, static_cast<std::size_t>(matrix.n));
      space = std::max(space, plumo::svd_workspace_size(matrix.m, matrix.n));
    }
    a.resize(mn);
    w.resize(n);
    v.resize(n * n);
    work.resize(n);
    workspace.resize(space);
  }
};

void run_reference(benchmark::State& state, const Shape* shape) {
  Buffers buffers(shape->matrices);
  for (auto _ : state) {
    for (const ClusterMatrix& matrix : shape->matrices) {
      std::copy(matrix.a.begin(), matrix.a.end(), buffers.a.begin());
      plumo::svd_reference(buffers.a.data(), matrix.m, matrix.n, buffers.w.data(),
                           buffers.v.data(), buffers.work.data());
    }
    benchmark::DoNotOptimize(buffers.w.data());
  }
}

void run_fast(benchmark::State& state, const Shape* shape) {
  Buffers buffers(shape->matrices);
  for (auto _ : state) {
    for (const ClusterMatrix& matrix : shape->matrices) {
      std::copy(matrix.a.begin(), matrix.a.end(), buffers.a.begin());
      plumo::svd(buffers.a.data(), matrix.m, matrix.n, buffers.w.data(), buffers.v.data(),
                 buffers.work.data(), buffers.workspace.data());
    }
    benchmark::DoNotOptimize(buffers.w.data());
  }
  state.SetLabel(plumo::simd_path_name(plumo::simd_path()));
}

// svd_batch on the shape's matrices. A shape of one matrix counts per matrix, as the others.
void run_batched(benchmark::State& state, const Shape* shape) {
  std::vector<ClusterMatrix> matrices = shape->matrices;
  if (matrices.size() == 1) {
    matrices.assign(copies, shape->matrices.front());
  } else {
    std::stable_sort(matrices.begin(), matrices.end(),
                     [](const ClusterMatrix& a, const ClusterMatrix& b) { return a.n > b.n; });
  }
  std::vector<Buffers> buffers;
  for (int32_t b = 0; b < plumo::svd_batch_limit; ++b) buffers.emplace_back(matrices);
  for (auto _ : state) {
    for (std::size_t first = 0; first < matrices.size(); first += plumo::svd_batch_limit) {
      plumo::SvdProblem problems[plumo::svd_batch_limit];
      int32_t count = 0;
      for (; count < plumo::svd_batch_limit && first + count < matrices.size(); ++count) {
        const ClusterMatrix& matrix = matrices[first + count];
        Buffers& own = buffers[count];
        std::copy(matrix.a.begin(), matrix.a.end(), own.a.begin());
        problems[count] = {own.a.data(), matrix.m, matrix.n, own.w.data(), own.v.data(),
                           own.work.data(), own.workspace.data()};
      }
      plumo::svd_batch(problems, count);
    }
    benchmark::DoNotOptimize(buffers.front().w.data());
  }
  state.SetLabel(plumo::simd_path_name(plumo::simd_path()));
}

// The console output, plus the ratio table from the minimum of the repetitions (or the one
// run without repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<std::string> order) : order_(std::move(order)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "min") continue;
      const std::string name = run.run_name.function_name;
      // CPU time: on a shared machine the wall clock also counts other processes' turns.
      const double ms =
          run.GetAdjustedCPUTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (aggregate || !times_.count(name)) times_[name] = ms;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nsvd on path %s, one core (CPU ms per call or per tile, min of repetitions)\n",
                plumo::simd_path_name(plumo::simd_path()));
    std::printf("%-10s %12s %12s %12s %9s %9s %9s\n", "shape", "reference", "one by one",
                "batched", "ref/one", "ref/batch", "one/batch");
    double total_reference = 0.0, total_fast = 0.0, total_batched = 0.0;
    for (const std::string& shape : order_) {
      const auto reference = times_.find(reference_prefix + shape);
      const auto fast = times_.find(fast_prefix + shape);
      const auto batched = times_.find(batched_prefix + shape);
      if (reference == times_.end() || fast == times_.end() || batched == times_.end()) continue;
      const double batch = shape == "tile" ? batched->second : batched->second / copies;
      std::printf("%-10s %12.4f %12.4f %12.4f %8.2fx %8.2fx %8.2fx\n", shape.c_str(),
                  reference->second, fast->second, batch, reference->second / fast->second,
                  reference->second / batch, fast->second / batch);
      if (shape != "tile") {
        total_reference += reference->second;
        total_fast += fast->second;
        total_batched += batch;
      }
    }
    if (total_fast > 0.0) {
      std::printf("%-10s %12.4f %12.4f %12.4f %8.2fx %8.2fx %8.2fx  (the five shapes)\n", "total",
                  total_reference, total_fast, total_batched, total_reference / total_fast,
                  total_reference / total_batched, total_fast / total_batched);
    }
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, double> times_;
};

double minimum(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Shape> shapes = make_shapes();
  std::vector<std::string> order;
  for (const Shape& shape : shapes) {
    order.push_back(shape.name);
    benchmark::RegisterBenchmark((reference_prefix + shape.name).c_str(), run_reference, &shape)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", minimum);
    benchmark::RegisterBenchmark((fast_prefix + shape.name).c_str(), run_fast, &shape)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", minimum);
    benchmark::RegisterBenchmark((batched_prefix + shape.name).c_str(), run_batched, &shape)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", minimum);
  }

  // Defaults for a shared machine; flags given on the command line come later and win.
  std::vector<char*> arguments(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static char min_time[] = "--benchmark_min_time=0.1";
  arguments.insert(arguments.begin() + 1, {repetitions, interleave, aggregates, min_time});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  RatioReporter reporter(order);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
