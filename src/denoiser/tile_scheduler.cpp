// SPDX-License-Identifier: Apache-2.0
#include "denoiser/tile_scheduler.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

#include "denoiser/cancellation.hpp"
#include "denoiser/tile_pipeline.hpp"
#include "denoiser/work_queue.hpp"

namespace plumo {

TileGrid make_tile_grid(int rows, int cols, int tile_size) {
  TileGrid grid;
  grid.rows = rows;
  grid.cols = cols;
  grid.tile_rows = std::max(rows / tile_size, 1);
  grid.tile_cols = std::max(cols / tile_size, 1);
  return grid;
}

TileBounds tile_bounds(const TileGrid& grid, int index, int tile_size, int tile_margin) {
  const int ty = index / grid.tile_cols;
  const int tx = index % grid.tile_cols;
  TileBounds b;
  b.y0 = tile_size * ty;
  b.y1 = ty == grid.tile_rows - 1 ? grid.rows : tile_size * (ty + 1);
  b.x0 = tile_size * tx;
  b.x1 = tx == grid.tile_cols - 1 ? grid.cols : tile_size * (tx + 1);
  b.ys = std::max(b.y0 - tile_margin, 0);
  b.ye = std::min(b.y1 + tile_margin, grid.rows);
  b.xs = std::max(b.x0 - tile_margin, 0);
  b.xe = std::min(b.x1 + tile_margin, grid.cols);
  return b;
}

std::vector<int> tile_start_order(const TileGrid& grid, int tile_size, int tile_margin) {
  const int tasks = grid.tasks();
  std::vector<long long> area(static_cast<size_t>(tasks));
  std::vector<int> order(static_cast<size_t>(tasks));
  for (int i = 0; i < tasks; ++i) {
    const TileBounds b = tile_bounds(grid, i, tile_size, tile_margin);
    area[i] = static_cast<long long>(b.ye - b.ys) * (b.xe - b.xs);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&area](int a, int b) { return area[a] > area[b]; });
  return order;
}

void extract_tile(cv::Mat& tile, const cv::Mat& image, int row_begin, int row_end, int col_begin,
                  int col_end) {
  const int rows = std::max(row_end - row_begin, 0);
  const int cols = std::max(col_end - col_begin, 0);
  tile.create(rows, cols, image.type());
  const size_t row_bytes = static_cast<size_t>(cols) * image.elemSize();
  for (int r = 0; r < rows; ++r) {
    std::memcpy(tile.ptr(r), image.ptr(row_begin + r) + col_begin * image.elemSize(), row_bytes);
  }
}

void paste_tile_core(cv::Mat& dest, const cv::Mat& tile, int dest_row, int dest_col, int tile_row,
                     int tile_col, int width, int height) {
  const size_t element = dest.elemSize();
  const size_t row_bytes = static_cast<size_t>(width) * element;
  for (int r = 0; r < height; ++r) {
    std::memcpy(dest.ptr(dest_row + r) + dest_col * element,
                tile.ptr(tile_row + r) + tile_col * element, row_bytes);
  }
}

namespace {

// The per-tile operation as the invoker calls it, with the workspace of the worker running it.
using WorkspaceTileOperation = std::function<void(TileWorkspace& workspace, const cv::Mat& tile,
                                                  cv::Mat& out, int patch_size, int clusters,
                                                  int step, WithinTile within)>;

// Body of the parallel loop. Each call owns its two tile images and, for as long as it runs,
// the workspace of its worker thread, which the invoker keeps from tile to tile. The only
// things the calls share are the read-only input, each its own disjoint core of the output,
// and the console.
class TileInvoker {
 public:
  TileInvoker(cv::Mat& output, const cv::Mat& input, const TileGrid& grid,
              const TileParameters& parameters, const WorkspaceTileOperation& operation,
              std::mutex& console)
      : output_(output), input_(input), grid_(grid), parameters_(parameters),
        operation_(operation), console_(console), control_(parameters.control) {}

  void operator()(int index, WithinTile within) const {
    // A thread that waits inside a tile (OpenCV's own parallel loops run on the same pool,
    // and so do the tile's shared clusters) may pick up other work meanwhile, but never
    // another tile, which would take the workspace still in use.
    tbb::this_task_arena::isolate([this, index, within] { process_tile(index, within); });
  }

  void process_tile(int index, WithinTile within) const {
    const TileBounds b = tile_bounds(grid_, index, parameters_.tile_size, parameters_.tile_margin);
    cv::Mat tile;
    cv::Mat denoised;
    extract_tile(tile, input_, b.ys, b.ye, b.xs, b.xe);
    TileWorkspace& workspace = workspaces_.local();
    workspace.cancel = control_ != nullptr ? control_->cancel : nullptr;
    operation_(workspace, tile, denoised, parameters_.patch_size, parameters_.clusters,
               parameters_.step, within);
    paste_tile_core(output_, denoised, b.y0, b.x0, b.y0 - b.ys, b.x0 - b.xs, b.x1 - b.x0,
                    b.y1 - b.y0);
    if (parameters_.print_progress) {
      std::lock_guard<std::mutex> lock(console_);
      std::cout << "one task finished ..." << std::endl;
    }
    if (control_ != nullptr && control_->progress) {
      std::lock_guard<std::mutex> lock(progress_mutex_);
      control_->progress(++finished_, grid_.tasks());
    }
  }

 private:
  cv::Mat& output_;
  const cv::Mat& input_;
  const TileGrid& grid_;
  const TileParameters& parameters_;
  const WorkspaceTileOperation& operation_;
  std::mutex& console_;
  const TileControl* control_;
  mutable std::mutex progress_mutex_;
  mutable int finished_ = 0;  // under progress_mutex_
  mutable tbb::enumerable_thread_specific<TileWorkspace> workspaces_;  // one per worker thread
};

void run_tiles(cv::Mat& output, const cv::Mat& image, const TileParameters& parameters,
               const WorkspaceTileOperation& operation) {
  // A header of its own on the input's pixels, which stay alive and unchanged: `output` may
  // be the very object `image` names, or share its pixels.
  const cv::Mat input = image;
  // The output's storage exists before any task runs; tasks only write their own cores, and
  // the cores cover the image. Fresh storage, never the input's, whatever `output` held; its
  // pages are first touched by the tasks, side by side, instead of by a copy before them.
  output = cv::Mat(input.size(), input.type());
  const TileGrid grid = make_tile_grid(input.rows, input.cols, parameters.tile_size);
  const int tasks = grid.tasks();
  if (parameters.print_progress) std::cout << tasks << " tasks" << std::endl;
  std::mutex console;
  const TileInvoker invoker(output, input, grid, parameters, operation, console);
  const std::vector<int> order =
      tile_start_order(grid, parameters.tile_size, parameters.tile_margin);
  // A tile's clusters are shared whenever a thread is free to take some. Its assignment's
  // rows are not: split into ranges they cost more CPU time than the idle threads gave back
  // (measured on 512 x 512 photographs, 8 cores: 0.88x the wall time with clusters alone).
  const WithinTile within =
      parameters.parallel_within_tiles ? WithinTile::clusters : WithinTile::sequential;
  const std::atomic<bool>* cancel = parameters.control != nullptr ? parameters.control->cancel : nullptr;
  run_in_order(tasks, [&](int position) {
    stop_if_cancelled(cancel);
    invoker(order[position], within);
  });
}

}  // namespace

void enhance_image(cv::Mat& output, const cv::Mat& input, const TileParameters& parameters,
                   const TileOperation& operation) {
  run_tiles(output, input, parameters,
            [&operation](TileWorkspace&, const cv::Mat& tile, cv::Mat& out, int patch_size,
                         int clusters, int step, WithinTile) {
              operation(tile, out, patch_size, clusters, step);
            });
}

void enhance_image(cv::Mat& output, const cv::Mat& input, const TileParameters& parameters) {
  run_tiles(output, input, parameters,
            [](TileWorkspace& workspace, const cv::Mat& tile, cv::Mat& out, int patch_size,
               int clusters, int step, WithinTile within) {
              denoise_tile_in_workspace(workspace, tile, out, patch_size, clusters, step, within);
            });
}

void enhance_image(cv::Mat& output, const cv::Mat& input) {
  enhance_image(output, input, TileParameters{});
}

}  // namespace plumo
