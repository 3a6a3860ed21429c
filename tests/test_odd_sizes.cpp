// SPDX-License-Identifier: Apache-2.0
// Odd sides, through the built binary: the halved photograph is scaled back by exactly two and
// then given the photograph's size, so that nothing drifts across the image. A thin line keeps
// the same offset wherever it stands.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.hpp"

namespace {

using plumo_test::RunResult;
using plumo_test::TempDir;
using plumo_test::run_plumo;

constexpr int kBackground = 100;
constexpr int kLine = 230;
constexpr int kWindow = 6;  // the line's contrast is measured this far on either side

// Lines two pixels thick starting at even positions: the halving maps each onto one pixel,
// so that a line's place does not depend on the halving's rounding but only on the scaling.
struct Lines {
  int left, middle, right;  // first columns of the vertical lines
  int top, centre, bottom;  // first rows of the horizontal lines
};

int even(int position) { return position & ~1; }

// The rows that the caption reaches (its baseline is 50 rows above the bottom) stay clear of
// every line's measurement.
Lines lines_for(int width, int height) {
  return {20, even(width / 2), even(width - 22), 20, even(height / 2 - 20), even(height - 22)};
}

cv::Mat lined_photograph(int width, int height, const Lines& l) {
  cv::Mat photo(height, width, CV_8UC1, cv::Scalar(kBackground));
  for (int x : {l.left, l.middle, l.right}) photo.colRange(x, x + 2).setTo(kLine);
  for (int y : {l.top, l.centre, l.bottom}) photo.rowRange(y, y + 2).setTo(kLine);
  cv::Mat colour;
  cv::cvtColor(photo, colour, cv::COLOR_GRAY2BGR);
  return colour;
}

// The centre of a line's contrast against the background, along a profile of samples around
// the line that starts at `at`.
double centre_of_contrast(const std::vector<double>& profile, int at) {
  const double background = 0.5 * (profile[at - kWindow - 2] + profile[at + kWindow + 3]);
  double weight = 0, moment = 0;
  for (int i = at - kWindow; i <= at + kWindow + 1; ++i) {
    const double contrast = std::abs(profile[i] - background);
    weight += contrast;
    moment += contrast * i;
  }
  return moment / weight;
}

// Averaged over `rows` of a grey image: the centre of the vertical line that starts at x.
double vertical_centre(const cv::Mat& grey, int x, cv::Range rows) {
  std::vector<double> profile(grey.cols);
  for (int c = 0; c < grey.cols; ++c) profile[c] = cv::mean(grey(rows, cv::Range(c, c + 1)))[0];
  return centre_of_contrast(profile, x);
}

double horizontal_centre(const cv::Mat& grey, int y, cv::Range cols) {
  std::vector<double> profile(grey.rows);
  for (int r = 0; r < grey.rows; ++r) profile[r] = cv::mean(grey(cv::Range(r, r + 1), cols))[0];
  return centre_of_contrast(profile, y);
}

struct OddSize {
  int width, height;
};

void PrintTo(const OddSize& s, std::ostream* os) { *os << s.width << " x " << s.height; }

class OddSize_ : public ::testing::TestWithParam<OddSize> {};

TEST_P(OddSize_, ThinLinesKeepOneOffsetAcrossTheWholePhotograph) {
  const OddSize size = GetParam();
  const Lines l = lines_for(size.width, size.height);
  TempDir dir;
  const cv::Mat photo = lined_photograph(size.width, size.height, l);
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), photo));
  const RunResult r = run_plumo({"-i", "in.png", "-o", "out.png"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const cv::Mat out = cv::imread(dir.file("out.png"));
  ASSERT_EQ(out.size(), cv::Size(size.width, size.height));
  cv::Mat grey, photo_grey;
  cv::cvtColor(out, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(photo, photo_grey, cv::COLOR_BGR2GRAY);

  // Vertical lines: between the top and the centre lines. Horizontal lines: between the left
  // and the middle lines, where the caption's letters do not reach.
  const cv::Range rows(l.top + kWindow + 5, l.centre - kWindow - 4);
  const cv::Range cols(l.left + kWindow + 5, l.middle - kWindow - 4);
  // Each line's offset: where the output has it, against where the photograph has it.
  const auto vertical = [&](int x) {
    return vertical_centre(grey, x, rows) - vertical_centre(photo_grey, x, rows);
  };
  const auto horizontal = [&](int y) {
    return horizontal_centre(grey, y, cols) - horizontal_centre(photo_grey, y, cols);
  };
  const double left = vertical(l.left), middle = vertical(l.middle), right = vertical(l.right);
  const double top = horizontal(l.top), centre = horizontal(l.centre), bottom = horizontal(l.bottom);
  std::ostringstream offsets;
  offsets << "offsets: left " << left << ", middle " << middle << ", right " << right << "; top "
          << top << ", centre " << centre << ", bottom " << bottom;
  SCOPED_TRACE(offsets.str());
  RecordProperty("offsets", offsets.str());
  EXPECT_NEAR(middle, left, 0.1);
  EXPECT_NEAR(right, left, 0.1);
  EXPECT_NEAR(centre, top, 0.1);
  EXPECT_NEAR(bottom, top, 0.1);
  // The halving alone moves a thin line by a fraction of a pixel, nothing more.
  for (double offset : {left, middle, right, top, centre, bottom}) EXPECT_LT(std::abs(offset), 0.25);
}

// Widths and heights whose halves round down (449, 741, 161, 201: the doubled side is one
// short) and up (451, 103, 175, 183: one too long).
INSTANTIATE_TEST_SUITE_P(Sizes, OddSize_,
                         ::testing::Values(OddSize{449, 161}, OddSize{451, 175}, OddSize{741, 183},
                                           OddSize{103, 201}),
                         [](const ::testing::TestParamInfo<OddSize>& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
