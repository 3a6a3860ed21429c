#include "plumo.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <tbb/parallel_for.h>

#include "check.hpp"
#include "kmeans.hpp"
#include "svd.hpp"

namespace plumo {

// ================================================================ tile scheduler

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

// Body of the parallel loop. Each call owns its two tile images; the only things it
// shares are the read-only input, its own disjoint core of the output and the console.
class TileInvoker {
 public:
  TileInvoker(cv::Mat& output, const cv::Mat& input, const TileGrid& grid,
              const TileParameters& parameters, const TileOperation& operation,
              std::mutex& console)
      : output_(output), input_(input), grid_(grid), parameters_(parameters),
        operation_(operation), console_(console) {}

  void operator()(int index) const { process_tile(index); }

  void process_tile(int index) const {
    const TileBounds b = tile_bounds(grid_, index, parameters_.tile_size, parameters_.tile_margin);
    cv::Mat tile;
    cv::Mat denoised;
    extract_tile(tile, input_, b.ys, b.ye, b.xs, b.xe);
    operation_(tile, denoised, parameters_.patch_size, parameters_.clusters, parameters_.step);
    if (parameters_.print_progress) {
      std::lock_guard<std::mutex> lock(console_);
      std::cout << "one task finished ..." << std::endl;
    }
    paste_tile_core(output_, denoised, b.y0, b.x0, b.y0 - b.ys, b.x0 - b.xs, b.x1 - b.x0,
                    b.y1 - b.y0);
  }

 private:
  cv::Mat& output_;
  const cv::Mat& input_;
  const TileGrid& grid_;
  const TileParameters& parameters_;
  const TileOperation& operation_;
  std::mutex& console_;
};

}  // namespace

void enhance_image(cv::Mat& output, const cv::Mat& input, const TileParameters& parameters,
                   const TileOperation& operation) {
  // The output's storage exists before any task runs; tasks only write their own cores.
  output = input.clone();
  const TileGrid grid = make_tile_grid(input.rows, input.cols, parameters.tile_size);
  const int tasks = grid.tasks();
  if (parameters.print_progress) std::cout << tasks << " tasks" << std::endl;
  std::mutex console;
  const TileInvoker invoker(output, input, grid, parameters, operation, console);
  tbb::parallel_for(0, tasks, [&invoker](int index) { invoker(index); });
}

void enhance_image(cv::Mat& output, const cv::Mat& input) {
  enhance_image(output, input, TileParameters{}, denoise_tile);
}

// ================================================================ patch matrices and noise levels

namespace {

// Patch positions along one axis; an axis shorter than the patch has none.
int patch_positions(int length, int patch_size, int step) {
  return length >= patch_size ? (length - patch_size) / step + 1 : 0;
}

// Whether `patches` can be overwritten in place as a rows x cols patch matrix.
bool is_reusable_patch_matrix(const cv::Mat& patches, int rows, int cols) {
  return patches.dims == 2 && patches.rows == rows && patches.cols == cols &&
         patches.type() == CV_64FC1 && patches.isContinuous() && patches.data != nullptr;
}

// Makes `column` an n x 1 CV_64F matrix, keeping its storage when it already is one.
void make_column(cv::Mat& column, int n) { column.create(n, 1, CV_64F); }

const int kNoisePatchSize = 16;
const int kNoiseBins = 32;
const double kFlatStddev = 0.015;
const double kBrightnessScale = 32.0;
const double kLeastFlatPatches = 50.0;

}  // namespace

void extract_patches(const cv::Mat& im, cv::Mat& patches, int patch_size, int step) {
  PLUMO_ASSERT(im.depth() == CV_64F);
  PLUMO_ASSERT(step >= 1);
  const int p = patch_size;
  const int cn = im.channels();
  const int nr = patch_positions(im.rows, p, step);
  const int nc = patch_positions(im.cols, p, step);
  const int n = nr * nc;
  const int d = p * p * cn;
  if (!is_reusable_patch_matrix(patches, n, d)) {
    patches = cv::Mat(n, d, CV_64FC1);
  }
  const int run = p * cn;  // samples of one patch row, contiguous in image and patch
  const size_t run_bytes = static_cast<size_t>(run) * sizeof(double);
  for (int k = 0; k < n; ++k) {
    const int y = (k / nc) * step;
    const int x = (k % nc) * step;
    double* row = patches.ptr<double>(k);
    for (int dy = 0; dy < p; ++dy) {
      const double* source = im.ptr<double>(y + dy) + static_cast<size_t>(x) * cn;
      std::memcpy(row + static_cast<size_t>(dy) * run, source, run_bytes);
    }
  }
}

void aggregate_patches(const cv::Mat& patches, const cv::Mat& weights, cv::Mat& image,
                       int patch_size, int step) {
  PLUMO_ASSERT(image.depth() == CV_64F);
  PLUMO_ASSERT(step >= 1);
  const int p = patch_size;
  const int cn = image.channels();
  const int nr = patch_positions(image.rows, p, step);
  const int nc = patch_positions(image.cols, p, step);
  const int n = nr * nc;
  const int run = p * cn;

  if (image.empty()) return;  // nothing to cover, and OpenCV rejects empty operands below
  // A single-channel view of the same storage: OpenCV's scalar fills stop at 4 channels.
  cv::Mat samples = image.reshape(1);
  samples.setTo(0);
  cv::Mat weight = samples.clone();
  const double* w = weights.ptr<double>();
  // For every sample the contributions arrive in increasing k, which fixes the rounding.
  for (int k = 0; k < n; ++k) {
    const int y = (k / nc) * step;
    const int x = (k % nc) * step;
    const double* row = patches.ptr<double>(k);
    const double wk = w[k];
    for (int dy = 0; dy < p; ++dy) {
      double* target = samples.ptr<double>(y + dy) + static_cast<size_t>(x) * cn;
      double* target_weight = weight.ptr<double>(y + dy) + static_cast<size_t>(x) * cn;
      const double* source = row + static_cast<size_t>(dy) * run;
      for (int i = 0; i < run; ++i) {
        target[i] += source[i];
        target_weight[i] += wk;
      }
    }
  }
  // IEEE division turns a zero weight into inf or NaN; such samples are defined as 0.
  const cv::Mat uncovered = weight == 0;
  cv::divide(samples, weight, samples, 1);
  samples.setTo(0, uncovered);
}

void patch_mean_std(const cv::Mat& patches, cv::Mat& means, cv::Mat& stddevs) {
  const int n = patches.rows;
  make_column(means, n);
  make_column(stddevs, n);
  cv::Scalar mean;
  cv::Scalar stddev;
  for (int k = 0; k < n; ++k) {
    cv::meanStdDev(patches.row(k), mean, stddev);
    means.at<double>(k, 0) = mean[0];
    stddevs.at<double>(k, 0) = stddev[0];
  }
}

void estimate_noise_levels(const cv::Mat& grey, cv::Mat& noise) {
  cv::Mat measured = cv::Mat::zeros(kNoiseBins, 1, CV_64F);
  // A tile without a single patch measures nothing (and OpenCV rejects empty operands).
  if (grey.rows < kNoisePatchSize || grey.cols < kNoisePatchSize) {
    fill_missing_levels(measured, noise);
    return;
  }

  cv::Mat blurred;
  cv::blur(grey, blurred, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  cv::Mat patches;
  cv::Mat means;
  cv::Mat blurred_stddevs;
  extract_patches(blurred, patches, kNoisePatchSize, 1);
  patch_mean_std(patches, means, blurred_stddevs);
  cv::Mat flat;
  cv::compare(blurred_stddevs, kFlatStddev, flat, cv::CMP_LT);

  cv::Mat stddevs;
  extract_patches(grey, patches, kNoisePatchSize, 1);
  patch_mean_std(patches, means, stddevs);
  // The bin is the double product m * 32 rounded to nearest, ties to even. OpenCV 4.6
  // applies a scale on the way to 8 bits in single precision for long arrays (2.5 + 2^-35
  // becomes 2), so scale in double first and convert without a scale.
  cv::Mat scaled_means;
  means.convertTo(scaled_means, CV_64F, kBrightnessScale);
  cv::Mat bins;
  scaled_means.convertTo(bins, CV_8U);

  cv::Mat selected;
  cv::Mat selected_unit;
  for (int i = 0; i < kNoiseBins; ++i) {
    cv::compare(bins, i, selected, cv::CMP_EQ);
    cv::bitwise_and(selected, flat, selected);
    const double count = cv::sum(selected)[0] / 255;
    if (!(count < kLeastFlatPatches)) {
      selected.convertTo(selected_unit, CV_64F, 1.0 / 255);
      measured.at<double>(i, 0) = cv::sum(stddevs.mul(selected_unit))[0] / count;
    }
  }
  fill_missing_levels(measured, noise);
}

void fill_missing_levels(const cv::Mat& measured, cv::Mat& noise) {
  PLUMO_ASSERT(measured.depth() == CV_64F);
  cv::Mat filled = measured.clone();
  double* t = filled.ptr<double>();
  const int n = static_cast<int>(filled.total());
  int last = -1;  // index of the last measured entry seen
  double last_value = 0;
  for (int i = 0; i < n; ++i) {
    if (!(t[i] > 0)) continue;
    // Entries last + 1 ... i - 1 are missing; the nearer side wins, the higher one on a tie.
    for (int j = last + 1; j < i; ++j) {
      t[j] = (last < 0 || i - j <= j - last) ? t[i] : last_value;
    }
    last = i;
    last_value = t[i];
  }
  for (int j = last + 1; j < n; ++j) t[j] = last_value;
  noise = filled;
}

// ================================================================ cluster shrinkage and tile pipeline

namespace {

// Half of one 8-bit level on the [0, 1] scale: no cluster is assumed cleaner than that.
constexpr double sigma_floor = 0.00196078431372549;

// Scale of 8-bit samples to [0, 1].
constexpr double unit_scale = 1.0 / 255.0;

}  // namespace

int32_t choose_rank(int32_t n, const double* w, double T) {
  int32_t i = n <= 8 ? n : n / 2;
  while (i >= 0) {
    double tail = 0.0;
    for (int32_t b = n - 1; b >= i; --b) tail += w[b] * w[b];
    if (tail > T) return i;
    --i;
  }
  return -1;
}

void low_rank_add(const double* members, cv::Mat& centred, cv::Mat& P, double T) {
  const int c = centred.rows;
  const int cols = centred.cols;
  // The decomposition needs at least as many rows as columns.
  const bool transposed = c < cols;
  cv::Mat X = transposed ? cv::Mat(centred.t()) : centred;
  const int32_t m = X.rows;
  const int32_t n = X.cols;

  std::vector<double> w(n);
  std::vector<double> V(static_cast<size_t>(n) * n);
  std::vector<double> work(n);
  svd(X.ptr<double>(), m, n, w.data(), V.data(), work.data());
  const double* U = X.ptr<double>();

  // A negative threshold would ask for component n, which does not exist.
  const int32_t r = std::min(choose_rank(n, w.data(), T), n - 1);
  cv::Mat reconstruction = cv::Mat::zeros(m, n, CV_64F);
  for (int32_t a = 0; a < m; ++a) {
    double* row = reconstruction.ptr<double>(a);
    for (int32_t b = 0; b < n; ++b) {
      double sum = 0.0;
      for (int32_t k = 0; k <= r; ++k) sum += (U[a * n + k] * w[k]) * V[b * n + k];
      row[b] = sum;
    }
  }
  if (transposed) reconstruction = reconstruction.t();

  for (int a = 0; a < c; ++a) {
    double* target = P.ptr<double>(static_cast<int>(members[a]));
    const double* correction = reconstruction.ptr<double>(a);
    for (int d = 0; d < cols; ++d) target[d] = target[d] + correction[d];
  }
}

void denoise_cluster(int32_t i, cv::Mat& P, const cv::Mat& labels, const cv::Mat& noise) {
  const int rows = P.rows;
  const int cols = P.cols;
  const int32_t* label = labels.ptr<int32_t>();
  int c = 0;
  for (int j = 0; j < rows; ++j) c += label[j] == i;
  if (c < 2) return;

  // Member list (row numbers in increasing order) and the mean, in one sweep.
  cv::Mat members(c, 1, CV_64F);
  cv::Mat mean = cv::Mat::zeros(cols, 1, CV_64F);
  double* member = members.ptr<double>();
  double* mu = mean.ptr<double>();
  for (int j = 0, a = 0; j < rows; ++j) {
    if (label[j] != i) continue;
    member[a++] = j;
    const double* row = P.ptr<double>(j);
    for (int d = 0; d < cols; ++d) mu[d] += row[d];
  }
  for (int d = 0; d < cols; ++d) mu[d] /= c;

  const double brightness = cv::sum(mean)[0] / cols;
  const int bins = noise.rows;
  int32_t q = static_cast<int32_t>(brightness * bins + 0.5);
  if (q > bins - 1) q = bins - 1;
  double sigma = noise.at<double>(q);
  if (sigma < sigma_floor) sigma = sigma_floor;
  const double T = ((sigma * sigma) * cols) * c;

  cv::Mat centred(c, cols, CV_64F);
  double E = 0.0;
  for (int a = 0; a < c; ++a) {
    const double* row = P.ptr<double>(static_cast<int>(member[a]));
    double* centred_row = centred.ptr<double>(a);
    for (int d = 0; d < cols; ++d) {
      centred_row[d] = row[d] - mu[d];
      E += centred_row[d] * centred_row[d];
    }
  }
  for (int a = 0; a < c; ++a) {
    double* row = P.ptr<double>(static_cast<int>(member[a]));
    for (int d = 0; d < cols; ++d) row[d] = mu[d];
  }
  if (E >= T) low_rank_add(member, centred, P, T);
}

namespace {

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

}  // namespace

void denoise_patches(const cv::Mat& noise, int clusters, cv::Mat& out, const cv::Mat& colour,
                     int patch_size, int step) {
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

void denoise_tile(const cv::Mat& tile, cv::Mat& out, int patch_size, int clusters, int step) {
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
  estimate_noise_levels(grey_levels, noise);

  cv::Mat colour;
  tile.convertTo(colour, CV_64F, 1.0, 0.0);
  colour.convertTo(colour, -1, unit_scale, 0.0);
  cv::Mat result;
  denoise_patches(noise, clusters, result, colour, patch_size, step);
  result.convertTo(result, -1, 255.0, 0.0);
  result.convertTo(out, tile.type(), 1.0, 0.0);
}

}  // namespace plumo
