// SPDX-License-Identifier: Apache-2.0
// The tile scheduler: cuts the working image into widened tiles, denoises them side by side
// and pastes their cores into the result.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

namespace plumo {

// What a caller follows and steers of a run while it goes on.
struct TileControl {
  // Once set, no tile starts and a running one stops between its cluster groups; the run
  // then throws Cancelled. Unset, it changes nothing of the result.
  const std::atomic<bool>* cancel = nullptr;
  // Called after each finished tile with the tiles finished and their total, one call at a
  // time, from the thread that finished the tile.
  std::function<void(int finished, int total)> progress;
};

// How the working image is cut and what each tile task passes to the denoiser.
struct TileParameters {
  int tile_size = 128;   // side of a tile core
  int tile_margin = 16;  // context added on every side of a core, clipped at the border
  int patch_size = 10;
  int clusters = 256;
  int step = 2;
  bool print_progress = true;  // false: neither the task count nor the per-task lines
  // true: a tile's clusters are shared out over the threads that have no tile left to start
  // (a photograph of fewer tiles than cores, the end of a run); the same bits either way.
  bool parallel_within_tiles = true;
  const TileControl* control = nullptr;  // none: the run goes to its end unobserved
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

// The task indexes in the order they start: by widened tile area, largest first (the last
// tile row and column, up to twice as high or wide, cost several interior tiles), ties in
// index order.
std::vector<int> tile_start_order(const TileGrid& grid, int tile_size, int tile_margin);

// Signature of the per-tile operation; `denoise_tile` in the program, a stand-in in tests.
using TileOperation =
    std::function<void(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters, int step)>;

// Enhances the 8-bit BGR working image `input` into `output` (same size and type),
// one parallel task per tile, the largest tiles started first. Prints the task count and one line per finished task
// unless `parameters.print_progress` is false.
// An error raised in a task stops further tasks and is raised again here.
// Without an operation each tile is denoised by denoise_tile, in the workspace of the
// worker thread running it, kept from tile to tile.
void enhance_image(cv::Mat& output, const cv::Mat& input);
void enhance_image(cv::Mat& output, const cv::Mat& input, const TileParameters& parameters);
void enhance_image(cv::Mat& output, const cv::Mat& input, const TileParameters& parameters,
                   const TileOperation& operation);

// Copies rows [row_begin, row_end) and columns [col_begin, col_end) of `image` into `tile`.
void extract_tile(cv::Mat& tile, const cv::Mat& image, int row_begin, int row_end, int col_begin,
                  int col_end);

// Copies the height x width block at (tile_row, tile_col) of `tile` to (dest_row, dest_col)
// of `dest`. Bounds are the caller's to guarantee.
void paste_tile_core(cv::Mat& dest, const cv::Mat& tile, int dest_row, int dest_col, int tile_row,
                     int tile_col, int width, int height);

}  // namespace plumo
