// The tile scheduler and the patch-cluster denoiser.
#pragma once

#include <cstdint>
#include <functional>

#include <opencv2/core.hpp>

namespace plumo {

// ---------------------------------------------------------------- tile scheduler

// How the working image is cut and what each tile task passes to the denoiser.
struct TileParameters {
  int tile_size = 128;   // side of a tile core
  int tile_margin = 16;  // context added on every side of a core, clipped at the border
  int patch_size = 10;
  int clusters = 256;
  int step = 2;
  bool print_progress = true;  // the task count and one line per finished task
};

struct TileGrid {
  int rows = 0;        // image rows H
  int cols = 0;        // image columns W
  int tile_rows = 0;   // H / tile_size, at least 1
  int tile_cols = 0;   // W / tile_size, at least 1
  int tasks() const { return tile_rows * tile_cols; }
};

// Core [y0, y1) x [x0, x1) and widened tile [ys, ye) x [xs, xe) of one task.
struct TileBounds {
  int y0, y1, x0, x1;
  int ys, ye, xs, xe;
};

TileGrid make_tile_grid(int rows, int cols, int tile_size);
TileBounds tile_bounds(const TileGrid& grid, int index, int tile_size, int tile_margin);

// Signature of the per-tile operation; `denoise_tile` in the program, a stand-in in tests.
using TileOperation =
    std::function<void(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters, int step)>;

// Enhances the 8-bit BGR working image `input` into `output` (same size and type),
// one parallel task per tile. Prints the task count and one line per finished task
// unless `parameters.print_progress` is false.
// An error raised in a task stops further tasks and is raised again here.
void enhance_image(cv::Mat& output, const cv::Mat& input);
void enhance_image(cv::Mat& output, const cv::Mat& input, const TileParameters& parameters,
                   const TileOperation& operation);

// Copies rows [row_begin, row_end) and columns [col_begin, col_end) of `image` into `tile`.
void extract_tile(cv::Mat& tile, const cv::Mat& image, int row_begin, int row_end, int col_begin,
                  int col_end);

// Copies the height x width block at (tile_row, tile_col) of `tile` to (dest_row, dest_col)
// of `dest`. Bounds are the caller's to guarantee.
void paste_tile_core(cv::Mat& dest, const cv::Mat& tile, int dest_row, int dest_col, int tile_row,
                     int tile_col, int width, int height);

// ---------------------------------------------------------------- patch matrices

// One row per patch_size x patch_size window at every step-th position (row-major),
// one column per sample: window rows top first, pixels left to right, channels in order.
void extract_patches(const cv::Mat& im, cv::Mat& patches, int patch_size, int step);

// Rebuilds `image` (allocated with the wanted size and type) as the weighted average of the
// overlapping patches; samples that no patch covers become 0.
void aggregate_patches(const cv::Mat& patches, const cv::Mat& weights, cv::Mat& image,
                       int patch_size, int step);

// ---------------------------------------------------------------- noise level table

// 32 x 1 table of noise standard deviations per brightness bin of a grey tile in [0, 1].
void estimate_noise_levels(const cv::Mat& grey, cv::Mat& noise);

// Mean and population standard deviation of every patch-matrix row, as cv::meanStdDev gives them.
void patch_mean_std(const cv::Mat& patches, cv::Mat& means, cv::Mat& stddevs);

// Copies `measured` with every entry <= 0 replaced by its nearest measured neighbour
// (the higher bin at equal distance); all zero when nothing was measured.
void fill_missing_levels(const cv::Mat& measured, cv::Mat& noise);

// ---------------------------------------------------------------- cluster shrinkage

// Replaces every member of cluster i by the cluster mean plus the components of its
// deviation that rise above the noise expected at the cluster's brightness.
void denoise_cluster(int32_t i, cv::Mat& P, const cv::Mat& labels, const cv::Mat& noise);

// Adds to every member row of P the rank-limited reconstruction of `centred` (c x cols).
// `members` holds the c member row numbers as doubles; `centred` may be overwritten.
void low_rank_add(const double* members, cv::Mat& centred, cv::Mat& P, double T);

// Index of the last singular value to keep, -1 for none.
int32_t choose_rank(int32_t n, const double* w, double T);

// ---------------------------------------------------------------- tile pipeline

// Denoises the CV_64FC3 image `colour` (values in [0, 1]) into `out`.
void denoise_patches(const cv::Mat& noise, int clusters, cv::Mat& out, const cv::Mat& colour,
                     int patch_size, int step);

// Denoises one 8-bit BGR tile into `out`, of the same size and type.
void denoise_tile(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters, int step);

}  // namespace plumo
