// SPDX-License-Identifier: Apache-2.0
// The denoiser of one tile: noise table, patch matrix, clustering, per-cluster shrinkage and
// reassembly, strung together.
#pragma once

#include <atomic>

#include <opencv2/core.hpp>

#include "denoiser/cluster_shrinkage.hpp"
#include "denoiser/noise_levels.hpp"
#include "numerics/scratch_area.hpp"

namespace plumo {

// Who does the work of one tile: the calling thread alone; or with the tile's clusters shared
// out over the threads of the oneTBB arena that have nothing else to do, the largest first,
// each computed whole by one thread; or with the k-means assignment's rows shared out too,
// in ranges (worth it only where threads are idle: each range prepares the centroids for
// its search on its own). All three give the same bits.
enum class WithinTile { sequential, clusters, clusters_and_rows };

// Everything the denoiser of one tile needs besides the k-means record, owned by one worker
// and reused from tile to tile: memory grows to the largest tile seen and is then kept.
struct TileWorkspace {
  cv::Mat grey, grey_levels, colour, result;  // the tile in its forms
  NoiseLevelScratch noise_scratch;
  cv::Mat noise;            // the tile's noise level table
  ScratchArea patches;      // the patch matrix
  ScratchArea labels;       // one cluster index per patch
  ScratchArea weights;      // one weight per patch, all 1
  ClusterScratch clusters;  // member lists and the decomposition's arrays
  // The run's cancellation, checked between cluster groups (null: none); set per tile.
  const std::atomic<bool>* cancel = nullptr;
};

// Denoises the CV_64FC3 image `colour` (values in [0, 1]) into `out`.
void denoise_patches(const cv::Mat& noise, int clusters, cv::Mat& out, const cv::Mat& colour,
                     int patch_size, int step);
void denoise_patches(const cv::Mat& noise, int clusters, cv::Mat& out, const cv::Mat& colour,
                     int patch_size, int step, TileWorkspace& workspace,
                     WithinTile within = WithinTile::clusters_and_rows);

// Denoises one 8-bit BGR tile into `out`, of the same size and type. The calling thread
// keeps the workspace for its next call, so that a run of tiles touches no fresh memory.
void denoise_tile(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters, int step);

// The same with a worker's workspace; gives the same bits. While the clusters are shared
// out, the other threads read the workspace's member lists and each writes only its own
// clusters' rows of the patch matrix, in cluster scratch of its own.
void denoise_tile_in_workspace(TileWorkspace& workspace, const cv::Mat& tile, cv::Mat& out,
                               int patch_size, int clusters, int step,
                               WithinTile within = WithinTile::clusters_and_rows);

// The forms these replaced, kept as the references they must equal: the noise table from
// whole patch matrices, each cluster's members found by a scan of all labels, every matrix
// allocated afresh.
void denoise_patches_reference(const cv::Mat& noise, int clusters, cv::Mat& out,
                               const cv::Mat& colour, int patch_size, int step);
void denoise_tile_reference(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters,
                            int step);

}  // namespace plumo
