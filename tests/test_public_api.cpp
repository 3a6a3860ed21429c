// SPDX-License-Identifier: Apache-2.0
// The library entry plumo::denoise: the program's tile step, silent, with checked input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <plumo/plumo.hpp>

#include "denoiser/tile_scheduler.hpp"
#include "test_support.hpp"

namespace {

using plumo_test::TempDir;

// Builds a deterministic three-channel image. The first channel climbs from 40 towards 190 across
// the width, the second falls from 200 towards 100 down the height, and the third alternates 170
// and 70 in 32 by 24 cells. For example, at x = cols / 2 the first channel is 40 + 75 = 115.
cv::Mat clean_photograph(int rows, int cols) {
  cv::Mat clean(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      clean.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(40 + 150 * x / cols),
                                            cv::saturate_cast<uchar>(200 - 100 * y / rows),
                                            (x / 32 + y / 24) % 2 ? 170 : 70);
    }
  }
  return clean;
}

cv::Mat noisy_photograph(int rows, int cols, uint64_t seed) {
  const cv::Mat clean = clean_photograph(rows, cols);
  cv::Mat noise(clean.size(), CV_32FC3);
  cv::RNG rng(seed);
  // The noise has mean 0 and standard deviation 18 and is drawn in floating point, so negative
  // values survive until the add saturates the sum into 8 bits; a fixed seed gives the same
  // photograph on every run.
  rng.fill(noise, cv::RNG::NORMAL, 0, 18);
  cv::Mat noisy;
  cv::add(clean, noise, noisy, cv::noArray(), CV_8UC3);
  return noisy;
}

// Everything written to file descriptors 1 and 2 while `body` runs, C and C++ streams alike.
template <typename Body>
std::string captured_output(Body body) {
  TempDir dir;
  const std::string path = dir.file("captured");
  // Output buffered before the capture is flushed first, so it does not land in the file.
  std::cout.flush();
  std::fflush(nullptr);
  // The original descriptors are kept so that 1 and 2 can be put back after the body runs.
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int sink = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(sink, 0);
  ::dup2(sink, 1);
  ::dup2(sink, 2);
  body();
  // The body's buffered output is flushed while 1 and 2 still point at the file; after the restore
  // it would reach the real terminal instead.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(sink);
  return plumo_test::read_file(path);
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are checked before cv::norm, which needs matching operands; an infinity norm of
  // zero means every element is equal.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

struct SizeCase {
  const char* name;
  int rows, cols;
};

class DenoiseMatchesTileStep : public ::testing::TestWithParam<SizeCase> {};

// One tile, a grid with remainders in both directions, and images smaller than a patch.
TEST_P(DenoiseMatchesTileStep, BitForBitAndSilently) {
  const SizeCase& c = GetParam();
  const cv::Mat photo = noisy_photograph(c.rows, c.cols, 31);
  cv::Mat expected;
  const std::string progress = captured_output([&] { plumo::enhance_image(expected, photo); });
  // This proves the capture works, so the empty output expected from denoise below really means it
  // printed nothing.
  ASSERT_NE(progress.find("tasks"), std::string::npos) << "the program's own step prints";

  cv::Mat denoised;
  const std::string printed = captured_output([&] { denoised = plumo::denoise(photo); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(denoised.type(), CV_8UC3);
  EXPECT_EQ(denoised.size(), photo.size());
  EXPECT_TRUE(identical(denoised, expected));
}

INSTANTIATE_TEST_SUITE_P(Sizes, DenoiseMatchesTileStep,
                         ::testing::Values(SizeCase{"OneTile", 60, 90},
                                           SizeCase{"GridWithRemainders", 141, 270},
                                           SizeCase{"SmallerThanAPatch", 7, 5},
                                           SizeCase{"OnePixel", 1, 1}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Denoise, ActuallyRemovesNoise) {
  // Catches an entry that hands back its input or a copy of the step's input.
  const cv::Mat clean = clean_photograph(96, 96);
  const cv::Mat photo = noisy_photograph(96, 96, 32);
  const double error_before = cv::norm(photo, clean, cv::NORM_L2);
  const double error_after = cv::norm(plumo::denoise(photo), clean, cv::NORM_L2);
  // Measured: 2977 before, 1923 after (0.65).
  EXPECT_LT(error_after, 0.75 * error_before) << error_before << " -> " << error_after;
}

TEST(Denoise, LeavesItsInputAloneAndTakesAView) {
  const cv::Mat photo = noisy_photograph(100, 150, 33);
  const cv::Mat before = photo.clone();
  const cv::Mat view = photo(cv::Rect(13, 7, 120, 80));  // not continuous
  ASSERT_FALSE(view.isContinuous());
  const cv::Mat from_view = plumo::denoise(view);
  EXPECT_TRUE(identical(photo, before));
  // The view's result must equal that of a continuous copy of the same pixels, so the view's row
  // stride cannot change the output.
  EXPECT_TRUE(identical(from_view, plumo::denoise(view.clone())));
}

TEST(Denoise, CallsFromSeveralThreadsAtOnceGiveTheirOwnResults) {
  // An application may denoise several photographs side by side; nothing may be shared.
  std::vector<cv::Mat> photos, alone;
  // The reference results are computed one at a time, before any thread starts.
  for (int i = 0; i < 3; ++i) {
    photos.push_back(noisy_photograph(70 + 9 * i, 140 - 11 * i, 40 + i));
    alone.push_back(plumo::denoise(photos.back()));
  }
  std::vector<cv::Mat> together(photos.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < photos.size(); ++i) {
    // Each thread takes `i` by value and writes only its own slot of `together`, which was sized
    // in advance so that no reallocation can move the slots.
    threads.emplace_back([&, i] { together[i] = plumo::denoise(photos[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < photos.size(); ++i) {
    EXPECT_TRUE(identical(together[i], alone[i])) << "photograph " << i;
  }
}

TEST(Denoise, EqualsTheProgramsFullSizeRunOutsideTheCaption) {
  TempDir dir;
  const cv::Mat photo = noisy_photograph(130, 260, 34);
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), photo));
  const auto run = plumo_test::run_plumo({"-s", "-i", "in.png", "-o", "out.png"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const cv::Mat program = cv::imread(dir.file("out.png"), cv::IMREAD_COLOR);
  const cv::Mat denoised = plumo::denoise(photo);
  ASSERT_EQ(program.size(), denoised.size());
  // The caption's baseline is 50 rows above the bottom; its glyphs reach about 15 rows up.
  const int caption_top = photo.rows - 50 - 20;
  const int caption_bottom = photo.rows - 50 + 8;
  const cv::Range above(0, caption_top), below(caption_bottom, photo.rows);
  EXPECT_TRUE(identical(program.rowRange(above), denoised.rowRange(above)));
  EXPECT_TRUE(identical(program.rowRange(below), denoised.rowRange(below)));
  // The band must differ, so the matches outside it cannot pass just because the program drew no
  // caption.
  EXPECT_FALSE(identical(program.rowRange(caption_top, caption_bottom),
                         denoised.rowRange(caption_top, caption_bottom)))
      << "the caption band is where the program differs";
}

struct BadInputCase {
  const char* name;
  cv::Mat photo;
  const char* expected_words;
};

// Printing only the name keeps gtest from dumping the matrix bytes when a case fails.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class DenoiseRejects : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(DenoiseRejects, WithAClearMessage) {
  const BadInputCase& c = GetParam();
  // Only std::invalid_argument is caught; any other exception escapes and fails the test, and a
  // normal return fails it through FAIL().
  try {
    plumo::denoise(c.photo);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(c.expected_words), std::string::npos)
        << error.what();
  }
}

// Dimensions for the Volume case: a 4 x 4 x 4 matrix with an accepted element type, so only its
// number of dimensions can be refused.
const int volume_sizes[] = {4, 4, 4};

// Messages are matched by substring. The type cases expect the received type named after "got",
// and a matrix with zero rows counts as empty just like a default one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DenoiseRejects,
    ::testing::Values(
        BadInputCase{"Empty", cv::Mat(), "empty"},
        BadInputCase{"ZeroRows", cv::Mat(0, 10, CV_8UC3), "empty"},
        BadInputCase{"Grey", cv::Mat(20, 20, CV_8UC1, cv::Scalar(9)), "got CV_8UC1"},
        BadInputCase{"WithAlpha", cv::Mat(20, 20, CV_8UC4, cv::Scalar::all(9)), "got CV_8UC4"},
        BadInputCase{"SixteenBit", cv::Mat(20, 20, CV_16UC3, cv::Scalar::all(9)), "got CV_16UC3"},
        BadInputCase{"Float", cv::Mat(20, 20, CV_32FC3, cv::Scalar::all(0.5)), "got CV_32FC3"},
        BadInputCase{"Volume", cv::Mat(3, volume_sizes, CV_8UC3, cv::Scalar::all(9)),
                     "3-dimensional"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
