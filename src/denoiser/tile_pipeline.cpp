// SPDX-License-Identifier: Apache-2.0
#include "denoiser/tile_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "numerics/check.hpp"
#include "denoiser/cancellation.hpp"
#include "denoiser/cluster_shrinkage.hpp"
#include "numerics/kmeans.hpp"
#include "denoiser/noise_levels.hpp"
#include "denoiser/patch_matrices.hpp"
#include "denoiser/work_queue.hpp"

namespace plumo {

namespace {

// Scale of 8-bit samples to [0, 1].
constexpr double unit_scale = 1.0 / 255.0;

struct KMeansDeleter {
  void operator()(KMeans* km) const { kmeans_release(km); }
};

// Rows (or columns) of an axis of `length` samples that some patch covers.
std::vector<bool> covered_positions(int length, int patch_size, int step) {
  std::vector<bool> covered(std::max(length, 0), false);
  const int positions = patch_positions(length, patch_size, step);
  for (int position = 0; position < positions; ++position) {
    const int start = position * step;
    for (int offset = 0; offset < patch_size; ++offset) covered[start + offset] = true;
  }
  return covered;
}

// Samples that no patch covers keep their own value instead of the aggregate's 0.
void restore_uncovered_samples(cv::Mat& out, const cv::Mat& colour, int patch_size, int step) {
  const std::vector<bool> row_covered = covered_positions(colour.rows, patch_size, step);
  const std::vector<bool> col_covered = covered_positions(colour.cols, patch_size, step);
  const size_t pixel_bytes = colour.elemSize();
  for (int y = 0; y < colour.rows; ++y) {
    for (int x = 0; x < colour.cols; ++x) {
      if (row_covered[y] && col_covered[x]) continue;
      std::memcpy(out.ptr(y, x), colour.ptr(y, x), pixel_bytes);
    }
  }
}

// Calls f with the cluster scratch that this thread keeps for the clusters it computes for
// tiles other threads run. A call made while that scratch is in use (through a task picked up
// while waiting inside a cluster) gets scratch of its own.
template <typename F>
void with_helper_scratch(const F& f) {
  thread_local ClusterScratch kept;
  thread_local bool kept_in_use = false;
  if (kept_in_use) {
    ClusterScratch own;
    f(own);
    return;
  }
  struct InUse {
    InUse() { kept_in_use = true; }
    ~InUse() { kept_in_use = false; }
  } in_use;
  f(kept);
}

// denoise_clusters with the clusters shared out over the arena's free threads, largest
// first, in the groups that go through the decomposition together. Each cluster reads and
// writes only its members' rows of P, so the groups may run in any order and at the same
// time; each is computed whole by one thread, as alone.
void denoise_clusters_shared(cv::Mat& P, const cv::Mat& labels, int clusters,
                             ClusterScratch& tile_scratch, const cv::Mat& noise,
                             const std::atomic<bool>* cancel) {
  gather_cluster_members(labels, clusters, tile_scratch);
  const int groups = list_cluster_groups(tile_scratch, clusters, P.cols, true);
  // The tile's own thread computes in the tile's scratch (unless a group of this tile
  // reaches it while it waits inside another), the others in their own; the member lists
  // and groups in the tile's scratch are only read until the loop ends. Isolated, the tile's
  // thread waits for its groups without picking up another tile, which would take this
  // workspace.
  const std::thread::id tile_thread = std::this_thread::get_id();
  bool tile_scratch_in_use = false;  // touched by the tile's thread only
  tbb::this_task_arena::isolate([&] {
    run_in_order(groups, [&](int g) {
      stop_if_cancelled(cancel);
      const double* members[svd_batch_limit];
      int counts[svd_batch_limit];
      const int size = cluster_group(tile_scratch, g, members, counts);
      if (std::this_thread::get_id() == tile_thread && !tile_scratch_in_use) {
        tile_scratch_in_use = true;
        denoise_cluster_group(members, counts, size, P, noise, tile_scratch);
        tile_scratch_in_use = false;
      } else {
        with_helper_scratch([&](ClusterScratch& scratch) {
          denoise_cluster_group(members, counts, size, P, noise, scratch);
        });
      }
    });
  });
}

// Rows per range of the shared assignment, at least: each range prepares the centroids for
// its own search once per pass, which costs about as much as searching a few dozen rows.
constexpr int rows_per_range = 576;

// kmeans_run with the assignment's rows cut into ranges, one per thread of the arena, that
// its free threads search side by side; the same record as alone.
void assign_rows_shared(KMeans* km) {
  const int threads = tbb::this_task_arena::max_concurrency();
  const int ranges = std::min(km->N / rows_per_range, threads);
  tbb::this_task_arena::isolate([&] {
    kmeans_run_in_ranges(km, ranges,
                         [](int32_t count, const std::function<void(int32_t)>& body) {
                           run_in_order(count, body);
                         });
  });
}

}  // namespace

void denoise_patches(const cv::Mat& noise, int clusters, cv::Mat& out, const cv::Mat& colour,
                     int patch_size, int step, TileWorkspace& workspace, WithinTile within) {
  PLUMO_ASSERT(colour.depth() == CV_64F);
  const int N = patch_positions(colour.rows, patch_size, step) *
                patch_positions(colour.cols, patch_size, step);
  if (N == 0) {  // no patch fits: nothing to cluster
    colour.copyTo(out);
    return;
  }
  cv::Mat P = workspace.patches.matrix(N, patch_size * patch_size * colour.channels(), CV_64F);
  extract_patches(colour, P, patch_size, step);  // fills the workspace's matrix in place

  cv::Mat labels = workspace.labels.matrix(N, 1, CV_32S);
  {
    const std::unique_ptr<KMeans, KMeansDeleter> km(
        kmeans_create(P.ptr<double>(), N, P.cols, clusters));
    if (within == WithinTile::clusters_and_rows) {
      assign_rows_shared(km.get());
    } else {
      kmeans_run(km.get());
    }
    std::memcpy(labels.ptr<int32_t>(), km->labels, sizeof(int32_t) * N);
  }
  if (within != WithinTile::sequential) {
    denoise_clusters_shared(P, labels, clusters, workspace.clusters, noise, workspace.cancel);
  } else {
    denoise_clusters(P, labels, clusters, noise, workspace.clusters, workspace.cancel);
  }

  colour.copyTo(out);  // gives `out` the colour image's size and type; rebuilt below
  cv::Mat weights = workspace.weights.matrix(1, N, CV_64F);
  weights.setTo(1.0);
  aggregate_patches(P, weights, out, patch_size, step);
  restore_uncovered_samples(out, colour, patch_size, step);
}

void denoise_patches(const cv::Mat& noise, int clusters, cv::Mat& out, const cv::Mat& colour,
                     int patch_size, int step) {
  TileWorkspace workspace;
  denoise_patches(noise, clusters, out, colour, patch_size, step, workspace);
}

void denoise_tile_in_workspace(TileWorkspace& workspace, const cv::Mat& tile, cv::Mat& out,
                               int patch_size, int clusters, int step, WithinTile within) {
  if (tile.rows < patch_size || tile.cols < patch_size) {  // no patch fits: left as it is
    tile.copyTo(out);
    return;
  }
  cv::cvtColor(tile, workspace.grey, cv::COLOR_BGR2GRAY);
  workspace.grey.convertTo(workspace.grey_levels, CV_64F, 1.0, 0.0);
  workspace.grey_levels.convertTo(workspace.grey_levels, -1, unit_scale, 0.0);
  estimate_noise_levels(workspace.grey_levels, workspace.noise, workspace.noise_scratch);

  tile.convertTo(workspace.colour, CV_64F, 1.0, 0.0);
  workspace.colour.convertTo(workspace.colour, -1, unit_scale, 0.0);
  denoise_patches(workspace.noise, clusters, workspace.result, workspace.colour, patch_size, step,
                  workspace, within);
  workspace.result.convertTo(workspace.result, -1, 255.0, 0.0);
  workspace.result.convertTo(out, tile.type(), 1.0, 0.0);
}

void denoise_tile(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters, int step) {
  // A call made while this thread's workspace is in use (a task started by a thread that
  // waits inside OpenCV's parallel loops, say) gets a workspace of its own.
  thread_local TileWorkspace kept;
  thread_local bool kept_in_use = false;
  if (kept_in_use) {
    TileWorkspace workspace;
    denoise_tile_in_workspace(workspace, tile, out, patch_size, clusters, step);
    return;
  }
  struct InUse {
    InUse() { kept_in_use = true; }
    ~InUse() { kept_in_use = false; }
  } in_use;
  denoise_tile_in_workspace(kept, tile, out, patch_size, clusters, step);
}

// ---------------------------------------------------------------- the forms replaced

void denoise_patches_reference(const cv::Mat& noise, int clusters, cv::Mat& out,
                               const cv::Mat& colour, int patch_size, int step) {
  cv::Mat P;
  extract_patches(colour, P, patch_size, step);
  const int N = P.rows;
  if (N == 0) {  // no patch fits: nothing to cluster
    out = colour.clone();
    return;
  }

  cv::Mat labels(N, 1, CV_32S);
  {
    const std::unique_ptr<KMeans, KMeansDeleter> km(
        kmeans_create(P.ptr<double>(), N, P.cols, clusters));
    kmeans_run(km.get());
    std::memcpy(labels.ptr<int32_t>(), km->labels, sizeof(int32_t) * N);
  }
  for (int32_t i = 0; i < clusters; ++i) denoise_cluster(i, P, labels, noise);

  out = colour.clone();
  const cv::Mat weights = cv::Mat::ones(cv::Size(N, 1), CV_64F);
  aggregate_patches(P, weights, out, patch_size, step);
  restore_uncovered_samples(out, colour, patch_size, step);
}

void denoise_tile_reference(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters,
                            int step) {
  if (tile.rows < patch_size || tile.cols < patch_size) {  // no patch fits: left as it is
    tile.copyTo(out);
    return;
  }
  cv::Mat grey;
  cv::cvtColor(tile, grey, cv::COLOR_BGR2GRAY);
  cv::Mat grey_levels;
  grey.convertTo(grey_levels, CV_64F, 1.0, 0.0);
  grey_levels.convertTo(grey_levels, -1, unit_scale, 0.0);
  cv::Mat noise;
  estimate_noise_levels_reference(grey_levels, noise);

  cv::Mat colour;
  tile.convertTo(colour, CV_64F, 1.0, 0.0);
  colour.convertTo(colour, -1, unit_scale, 0.0);
  cv::Mat result;
  denoise_patches_reference(noise, clusters, result, colour, patch_size, step);
  result.convertTo(result, -1, 255.0, 0.0);
  result.convertTo(out, tile.type(), 1.0, 0.0);
}

}  // namespace plumo
