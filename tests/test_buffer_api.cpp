// SPDX-License-Identifier: Apache-2.0
// plumo::denoise on plain pixel buffers, and the options every form takes: threads,
// cancellation (between tiles and inside one) and progress.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <plumo/denoise.hpp>
#include <plumo/plumo.hpp>

#include "denoiser/tile_pipeline.hpp"
#include "denoiser/tile_scheduler.hpp"

namespace {

cv::Mat noisy_photograph(int rows, int cols, uint64_t seed) {
  cv::Mat clean(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      clean.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(40 + 150 * x / cols),
                                            cv::saturate_cast<uchar>(200 - 100 * y / rows),
                                            (x / 32 + y / 24) % 2 ? 170 : 70);
    }
  }
  cv::Mat noise(clean.size(), CV_32FC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0, 18);
  cv::Mat noisy;
  cv::add(clean, noise, noisy, cv::noArray(), CV_8UC3);
  return noisy;
}

// Sizes and types are compared first because cv::norm needs both to match; a NORM_INF of zero then
// means every element is equal.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A buffer of `rows` rows of `row_bytes` bytes, `padding` bytes apart more than needed, the
// padding filled with a sentinel that no call may touch.
struct Buffer {
  // Every byte starts as 0xA5, padding included, so a write into a row's padding shows as a
  // changed sentinel. For example, 150 rows of 140 RGB pixels with 13 bytes of padding give a
  // stride of 433 and 64950 bytes.
  Buffer(int rows, std::size_t row_bytes, std::size_t padding)
      : stride(row_bytes + padding), bytes(rows * stride, 0xA5) {}
  // Wraps the vector's bytes without copying, using the padded stride as the step. Anything copied
  // into the view lands in `bytes`, and anything the call writes into `bytes` shows in the view.
  cv::Mat view(int rows, int cols, int channels) {
    return cv::Mat(rows, cols, CV_8UC(channels), bytes.data(), stride);
  }
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
};

struct LayoutCase {
  const char* name;
  plumo::ChannelOrder order;
  int channels;
  // With -1 the photograph is already in the layout (BGR) and no conversion is done.
  int to_layout;    // cvtColor code from BGR to the layout (-1: none)
  int from_layout;  // and back to BGR
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class BufferLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Each layout gives the BGR call's pixels in its own order; a fourth channel comes back as it
// was; nothing outside the rows' pixels is written; in place gives the same.
TEST_P(BufferLayouts, GiveTheBgrCallsPixelsAndKeepTheFourthChannel) {
  const LayoutCase& c = GetParam();
  const int rows = 150, cols = 140;  // one tile
  const cv::Mat photo = noisy_photograph(rows, cols, 5);
  cv::Mat layout;
  if (c.to_layout < 0) {
    layout = photo;
  } else {
    cv::cvtColor(photo, layout, c.to_layout);
  }
  // The alpha differs from pixel to pixel, so smoothing would alter it. For example, x = 10 and y
  // = 5 give (70 + 15) % 256 = 85.
  if (c.channels == 4) {  // an alpha ramp that denoising would change
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) layout.at<cv::Vec4b>(y, x)[3] = static_cast<uchar>((x * 7 + y * 3) % 256);
  }
  const std::size_t row_bytes = static_cast<std::size_t>(cols) * c.channels;
  // The input and output get different paddings (13 and 7), so the call must use each stride on
  // its own buffer. Using one stride for both would misplace rows.
  Buffer in(rows, row_bytes, 13), out(rows, row_bytes, 7);
  layout.copyTo(in.view(rows, cols, c.channels));
  // A copy of every byte, padding included, so the test can show the call never wrote through the
  // input pointer.
  const std::vector<std::uint8_t> in_before = in.bytes;

  plumo::denoise(in.bytes.data(), cols, rows, in.stride, c.order, out.bytes.data(), out.stride);
  EXPECT_EQ(in.bytes, in_before) << "the input was written";

  cv::Mat expected;
  // For grey the reference is the grey plane repeated into three equal BGR channels, denoised,
  // then converted back to grey. The buffer call must match this bit for bit.
  if (c.order == plumo::ChannelOrder::grey) {
    cv::Mat grey_as_bgr;
    cv::cvtColor(layout, grey_as_bgr, cv::COLOR_GRAY2BGR);
    cv::cvtColor(plumo::denoise(grey_as_bgr), expected, cv::COLOR_BGR2GRAY);
  } else {
    cv::Mat bgr;
    if (c.from_layout < 0) {
      bgr = layout;
    } else {
      cv::cvtColor(layout, bgr, c.from_layout);
    }
    const cv::Mat denoised = plumo::denoise(bgr);
    if (c.to_layout < 0) {
      expected = denoised;
    } else {
      cv::cvtColor(denoised, expected, c.to_layout);
    }
    // The expected fourth channel is the input's alpha unchanged, not the denoised one.
    if (c.channels == 4) {
      cv::Mat alpha;
      cv::extractChannel(layout, alpha, 3);
      cv::insertChannel(alpha, expected, 3);
    }
  }
  const cv::Mat result = out.view(rows, cols, c.channels);
  EXPECT_TRUE(identical(result, expected));
  for (int y = 0; y < rows; ++y) {
    // Checks only the bytes past the pixels of each output row: bytes 420 to 426 of every 427-byte
    // row here.
    for (std::size_t b = row_bytes; b < out.stride; ++b) {
      ASSERT_EQ(out.bytes[y * out.stride + b], 0xA5) << "padding of row " << y << " written";
    }
  }

  // In place: input and output are the same pointer and stride, and the result must equal the
  // out-of-place result.
  plumo::denoise(in.bytes.data(), cols, rows, in.stride, c.order, in.bytes.data(), in.stride);
  EXPECT_TRUE(identical(in.view(rows, cols, c.channels), expected)) << "in place";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferLayouts,
    ::testing::Values(LayoutCase{"Bgr", plumo::ChannelOrder::bgr, 3, -1, -1},
                      LayoutCase{"Rgb", plumo::ChannelOrder::rgb, 3, cv::COLOR_BGR2RGB, cv::COLOR_RGB2BGR},
                      LayoutCase{"Bgra", plumo::ChannelOrder::bgra, 4, cv::COLOR_BGR2BGRA, cv::COLOR_BGRA2BGR},
                      LayoutCase{"Rgba", plumo::ChannelOrder::rgba, 4, cv::COLOR_BGR2RGBA, cv::COLOR_RGBA2BGR},
                      LayoutCase{"Grey", plumo::ChannelOrder::grey, 1, cv::COLOR_BGR2GRAY, -1}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

struct BadBufferCase {
  const char* name;
  bool null_input, null_output;
  int width, height;
  std::size_t stride, output_stride;
  int threads;
  const char* expected_words;
};

void PrintTo(const BadBufferCase& c, std::ostream* os) { *os << c.name; }

class BufferRejects : public ::testing::TestWithParam<BadBufferCase> {};

TEST_P(BufferRejects, WithAClearMessageAndNothingWritten) {
  const BadBufferCase& c = GetParam();
  // Both buffers are 12288 bytes, more than any case's rows times stride (32 × 96 = 3072). The
  // output is filled with 7 so that any write shows.
  std::vector<std::uint8_t> in(64 * 64 * 3, 100), out(64 * 64 * 3, 7);
  plumo::DenoiseOptions options;
  options.threads = c.threads;
  try {
    plumo::denoise(c.null_input ? nullptr : in.data(), c.width, c.height, c.stride, plumo::ChannelOrder::rgb,
                   c.null_output ? nullptr : out.data(), c.output_stride, options);
    // Reached only if the call returns normally. An exception of any type other than
    // invalid_argument escapes the catch and fails the test.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(c.expected_words), std::string::npos) << error.what();
  }
  // The output is still all 7s, so each rejection must come before any byte is written.
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 7));
}

// Thirty-two RGB pixels take 96 bytes. So an input stride of 95 is one byte short, and an output
// stride of 64 is short by 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferRejects,
    ::testing::Values(BadBufferCase{"NullInput", true, false, 32, 32, 96, 96, 0, "null"},
                      BadBufferCase{"NullOutput", false, true, 32, 32, 96, 96, 0, "null"},
                      BadBufferCase{"NoColumns", false, false, 0, 32, 96, 96, 0, "empty"},
                      BadBufferCase{"NegativeRows", false, false, 32, -1, 96, 96, 0, "empty"},
                      BadBufferCase{"ShortStride", false, false, 32, 32, 95, 96, 0, "shorter than a row"},
                      BadBufferCase{"ShortOutputStride", false, false, 32, 32, 96, 64, 0, "shorter than a row"},
                      BadBufferCase{"NegativeThreads", false, false, 32, 32, 96, 96, -2, "threads"}),
    [](const ::testing::TestParamInfo<BadBufferCase>& info) { return std::string(info.param.name); });

TEST(DenoiseOptions, ThreadsAndProgressChangeNoBitAndProgressCountsEveryTile) {
  const cv::Mat photo = noisy_photograph(300, 400, 8);  // 2 x 3 tiles
  const cv::Mat expected = plumo::denoise(photo);
  // Sixty-four threads is more than the six tiles, so threads beyond the tile count must change
  // nothing either.
  for (int threads : {1, 2, 64}) {
    std::vector<std::pair<int, int>> calls;
    plumo::DenoiseOptions options;
    options.threads = threads;
    // A cancel flag that is set but stays false must leave the result and the progress calls
    // unchanged.
    const std::atomic<bool> never{false};
    options.cancel = &never;
    options.progress = [&calls](int finished, int total) { calls.emplace_back(finished, total); };
    EXPECT_TRUE(identical(plumo::denoise(photo, options), expected)) << threads << " threads";
    ASSERT_EQ(calls.size(), 6u) << threads << " threads";
    // Progress is reported as (1,6), (2,6) … (6,6), in that order, for every thread count. So
    // `finished` rises by one per call, whichever thread ends a tile.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[i], std::make_pair(i + 1, 6)) << threads << " threads";
  }
}

TEST(DenoiseOptions, CancelledBeforeTheStartOrAfterOneTileThrowsAndWritesNothing) {
  const int rows = 300, cols = 400;
  const cv::Mat photo = noisy_photograph(rows, cols, 9);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(rows) * cols * 3, 7);
  const auto untouched = [&] { return out == std::vector<std::uint8_t>(out.size(), 7); };

  // The flag is already set, so the call throws before any tile. Progress is never called, and the
  // output stays all 7s.
  std::atomic<bool> cancel{true};
  plumo::DenoiseOptions options;
  options.cancel = &cancel;
  int finished = 0;
  options.progress = [&](int, int) { ++finished; };
  EXPECT_THROW(plumo::denoise(photo.data, cols, rows, photo.step, plumo::ChannelOrder::bgr, out.data(), cols * 3,
                              options),
               plumo::Cancelled);
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(untouched());

  // On one thread the tile after the one that asked to stop never starts.
  cancel = false;
  options.threads = 1;
  // The callback sets the flag after the first tile finishes. On one thread the second tile then
  // never starts, so exactly one progress call is made.
  options.progress = [&](int, int) {
    ++finished;
    cancel = true;
  };
  EXPECT_THROW(plumo::denoise(photo.data, cols, rows, photo.step, plumo::ChannelOrder::bgr, out.data(), cols * 3,
                              options),
               plumo::Cancelled);
  EXPECT_EQ(finished, 1);
  // The output is still untouched although one tile was finished. So no tile's pixels reach the
  // caller's buffer before the whole call completes.
  EXPECT_TRUE(untouched());
  try {
    // The flag is still true from the step above, so this cv::Mat form is cancelled too. Catching
    // runtime_error shows that Cancelled derives from it, and the message is checked in full.
    plumo::denoise(photo, options);
    FAIL() << "not cancelled";
  } catch (const std::runtime_error& error) {  // Cancelled is one
    EXPECT_STREQ(error.what(), "plumo::denoise: cancelled");
  }
}

TEST(DenoiseOptions, AnErrorOfTheProgressCallbackEndsTheCall) {
  plumo::DenoiseOptions options;
  // The callback's exception leaves denoise as the same logic_error; it is neither swallowed nor
  // turned into Cancelled.
  options.progress = [](int, int) { throw std::logic_error("from the callback"); };
  EXPECT_THROW(plumo::denoise(noisy_photograph(200, 200, 3), options), std::logic_error);
}

// Inside a tile the run stops between its cluster groups, alone or shared out.
TEST(DenoiseOptions, ATileStopsBetweenItsClusterGroups) {
  const cv::Mat tile = noisy_photograph(160, 160, 4);
  for (plumo::WithinTile within :
       {plumo::WithinTile::sequential, plumo::WithinTile::clusters, plumo::WithinTile::clusters_and_rows}) {
    plumo::TileWorkspace workspace;
    const std::atomic<bool> cancel{true};
    workspace.cancel = &cancel;
    cv::Mat out;
    // With the flag already set, every mode throws Cancelled instead of finishing the tile.
    EXPECT_THROW(plumo::denoise_tile_in_workspace(workspace, tile, out, 10, 256, 2, within), plumo::Cancelled)
        << static_cast<int>(within);
    // The same workspace, no longer cancelled, still gives the tile's bits.
    workspace.cancel = nullptr;
    cv::Mat expected;
    plumo::denoise_tile(tile, expected, 10, 256, 2);
    plumo::denoise_tile_in_workspace(workspace, tile, out, 10, 256, 2, within);
    EXPECT_TRUE(identical(out, expected)) << static_cast<int>(within);
  }
}

}  // namespace
