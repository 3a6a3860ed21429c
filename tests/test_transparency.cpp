// SPDX-License-Identifier: Apache-2.0
// A photograph with an alpha channel, through the built binary: the colour is denoised as
// without it, the alpha comes through unchanged (opaque under the caption) wherever the output
// format can hold it.
#include <gtest/gtest.h>

#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.hpp"

namespace {

using plumo_test::RunResult;
using plumo_test::TempDir;
using plumo_test::run_plumo;

// Odd sides, so that the scaling back must reach the photograph's own size.
constexpr int kWidth = 121;
constexpr int kHeight = 91;
// The caption's baseline is 50 rows above the bottom; its letters stand in these rows.
constexpr int kBandTop = kHeight - 50 - 20;
// With kHeight 91 the caption rows run from 21 (kBandTop) up to but not including 49
// (kBandBottom); expect_alpha_kept tests y against this half-open range.
constexpr int kBandBottom = kHeight - 50 + 8;

// The fixed seed 17 gives the same pixels on every call, so the files written with and without
// alpha share their colour exactly. Samples are drawn uniformly between 10% and 90% of full scale,
// 25.5 to 229.5 for 8-bit and 6553.5 to 58981.5 for 16-bit, away from 0 and the top value.
cv::Mat colour_photo(int depth) {
  cv::Mat photo(kHeight, kWidth, CV_MAKETYPE(depth, 3));
  cv::RNG rng(17);
  const double top = depth == CV_16U ? 65535 : 255;
  rng.fill(photo, cv::RNG::UNIFORM, top * 0.1, top * 0.9);
  return photo;
}

// Transparent behind the caption and in a block above it, a gradient elsewhere, opaque at the
// right edge.
cv::Mat alpha_of(int depth) {
  cv::Mat alpha(kHeight, kWidth, CV_MAKETYPE(depth, 1));
  const double top = depth == CV_16U ? 65535 : 255;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // The gradient follows the row-major index from 0 at (0, 0) to top at the last pixel; for
      // 8-bit at (0, 70) the index is 8470, and 255 * 8470 / 11010 is about 196.2, stored as 196.
      double value = top * (x + kWidth * y) / (kWidth * kHeight - 1);
      // The band is widened by 5 rows each side (rows 16 to 53 here), so the caption rows lie
      // wholly inside transparent samples with a margin.
      if (y >= kBandTop - 5 && y < kBandBottom + 5) value = 0;
      if (y < 10 && x < 30) value = 0;
      // This rule comes last, so the four right columns (117 to 120) are opaque even inside the
      // band and the top-left block.
      if (x >= kWidth - 4) value = top;
      // saturate_cast rounds to the nearest integer and clamps to the depth's range before
      // storing.
      if (depth == CV_16U) {
        alpha.at<uint16_t>(y, x) = cv::saturate_cast<uint16_t>(value);
      } else {
        alpha.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(value);
      }
    }
  }
  return alpha;
}

// Splits the three colour planes into planes[0..2], puts alpha in planes[3] and merges them; the
// colour must have three channels, and the alpha must have the same size and depth.
cv::Mat with_alpha(const cv::Mat& colour, const cv::Mat& alpha) {
  cv::Mat planes[4];
  cv::split(colour, planes);
  planes[3] = alpha;
  cv::Mat merged;
  cv::merge(planes, 4, merged);
  return merged;
}

// Runs the built binary inside the test's folder, so input and output are names relative to it;
// "-s" is added only when less_blurry is set.
RunResult enhance(const TempDir& dir, const std::string& input, const std::string& output,
                  bool less_blurry) {
  std::vector<std::string> args{"-i", input, "-o", output};
  if (less_blurry) args.push_back("-s");
  return run_plumo(args, dir.path());
}

// Every alpha sample is the expected one, except under the caption, where it may be opaque;
// and the caption did make some transparent samples opaque.
void expect_alpha_kept(const cv::Mat& out_alpha, const cv::Mat& expected) {
  // Both images are read as 8-bit samples, so expected must be single-channel 8-bit like the
  // output's alpha. A difference is allowed only when the sample is in the caption rows and became
  // exactly 255. Any other difference is counted, and only the first five are reported one by one.
  ASSERT_EQ(out_alpha.size(), expected.size());
  int changed = 0, opaque_caption = 0;
  for (int y = 0; y < expected.rows; ++y) {
    for (int x = 0; x < expected.cols; ++x) {
      const int got = out_alpha.at<uint8_t>(y, x), want = expected.at<uint8_t>(y, x);
      if (got == want) continue;
      const bool under_caption = y >= kBandTop && y < kBandBottom && got == 255;
      if (under_caption) {
        ++opaque_caption;
      } else if (++changed <= 5) {
        ADD_FAILURE() << "alpha at (" << x << ", " << y << ") is " << got << ", expected " << want;
      }
    }
  }
  EXPECT_EQ(changed, 0);
  // More than 100 opaque caption samples are required, so a run whose caption never covers the
  // transparent band fails here.
  EXPECT_GT(opaque_caption, 100) << "the caption over the transparent band is not opaque";
}

struct AlphaCase {
  const char* extension;
  bool less_blurry;
  bool colour_kept_where_transparent;  // lossless WebP may change what no one can see
};

// gtest calls this to print the parameter in failure messages, for example ".tif -s".
void PrintTo(const AlphaCase& c, std::ostream* os) {
  *os << c.extension << (c.less_blurry ? " -s" : "");
}

class KeptAlpha : public ::testing::TestWithParam<AlphaCase> {};

// The same colour is enhanced with and without alpha. The colour from the RGBA run must equal the
// RGB reference exactly, and the run must print nothing to stderr.
TEST_P(KeptAlpha, ColourAsWithoutAlphaAndAlphaUnchanged) {
  const AlphaCase& c = GetParam();
  TempDir dir;
  const cv::Mat colour = colour_photo(CV_8U);
  const cv::Mat alpha = alpha_of(CV_8U);
  ASSERT_TRUE(cv::imwrite(dir.file("rgba.png"), with_alpha(colour, alpha)));
  ASSERT_TRUE(cv::imwrite(dir.file("rgb.png"), colour));
  const std::string output = std::string("out") + c.extension;
  const RunResult r = enhance(dir, "rgba.png", output, c.less_blurry);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(enhance(dir, "rgb.png", "reference.png", c.less_blurry).status, 0);

  const cv::Mat out = cv::imread(dir.file(output), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(out.type(), CV_8UC4);
  ASSERT_EQ(out.size(), cv::Size(kWidth, kHeight));
  cv::Mat out_colour, out_alpha;
  cv::cvtColor(out, out_colour, cv::COLOR_BGRA2BGR);
  cv::extractChannel(out, out_alpha, 3);
  const cv::Mat reference = cv::imread(dir.file("reference.png"), cv::IMREAD_UNCHANGED);
  // out_alpha > 0 gives a mask that is 255 where a sample is visible. An empty Mat makes the norm
  // compare every pixel.
  const cv::Mat seen = c.colour_kept_where_transparent ? cv::Mat() : out_alpha > 0;
  // NORM_INF is the largest absolute difference over the compared pixels, so 0 means the two are
  // identical there.
  EXPECT_EQ(cv::norm(out_colour, reference, cv::NORM_INF, seen), 0) << "colour differs";
  expect_alpha_kept(out_alpha, alpha);
}

INSTANTIATE_TEST_SUITE_P(Formats, KeptAlpha,
                         ::testing::Values(AlphaCase{".png", false, true}, AlphaCase{".png", true, true},
                                           AlphaCase{".tiff", false, true}, AlphaCase{".tif", true, true},
                                           AlphaCase{".webp", false, false}, AlphaCase{".PNG", true, true}),
                         [](const ::testing::TestParamInfo<AlphaCase>& info) {
                           // The name drops the leading '.', adds "_s" for -s and then the index,
                           // which keeps the names unique: ".png" with -s at index 1 becomes
                           // "png_s_1", and ".PNG" at index 5 becomes "PNG_s_5".
                           return std::string(info.param.extension + 1) + (info.param.less_blurry ? "_s" : "") +
                                  "_" + std::to_string(info.index);
                         });

// JPEG holds no alpha, so the output must have three channels and be byte-identical to the output
// made from the alpha-less input, in both modes.
TEST(DroppedAlpha, JpegGetsTheColourAlone) {
  TempDir dir;
  const cv::Mat colour = colour_photo(CV_8U);
  ASSERT_TRUE(cv::imwrite(dir.file("rgba.png"), with_alpha(colour, alpha_of(CV_8U))));
  ASSERT_TRUE(cv::imwrite(dir.file("rgb.png"), colour));
  for (const bool less_blurry : {false, true}) {
    // Both output files are overwritten on each pass of the loop, so each comparison sees only
    // that mode's files.
    ASSERT_EQ(enhance(dir, "rgba.png", "out.jpg", less_blurry).status, 0);
    ASSERT_EQ(enhance(dir, "rgb.png", "reference.jpg", less_blurry).status, 0);
    EXPECT_EQ(cv::imread(dir.file("out.jpg"), cv::IMREAD_UNCHANGED).channels(), 3);
    EXPECT_EQ(plumo_test::read_file(dir.file("out.jpg")), plumo_test::read_file(dir.file("reference.jpg")))
        << (less_blurry ? "-s" : "halved");
  }
}

// 16-bit samples: the colour read narrows them as its decoder does (libpng keeps the high byte,
// libtiff rounds to the nearest of 255 steps); the alpha must be narrowed the same way.
struct DeepCase {
  const char* extension;
  uint8_t (*narrow)(uint16_t);
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.extension; }

uint8_t high_byte(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
// Rounds v * 255 / 65535 to the nearest integer by adding 32767 before dividing; for v = 200 this
// gives (51000 + 32767) / 65535 = 1, while high_byte gives 0. At most, 65535 * 255 + 32767 still
// fits an unsigned 32-bit value.
uint8_t nearest(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }

class DeepAlpha : public ::testing::TestWithParam<DeepCase> {};

// The input is 16-bit and read through the format's own decoder with -s, and the output is an
// 8-bit PNG whose colour must match the reference at every pixel.
TEST_P(DeepAlpha, NarrowedAsTheColourIs) {
  const DeepCase& c = GetParam();
  TempDir dir;
  const cv::Mat colour = colour_photo(CV_16U);
  const cv::Mat alpha = alpha_of(CV_16U);
  const std::string input = std::string("rgba") + c.extension;
  const std::string plain = std::string("rgb") + c.extension;
  ASSERT_TRUE(cv::imwrite(dir.file(input), with_alpha(colour, alpha)));
  ASSERT_TRUE(cv::imwrite(dir.file(plain), colour));
  ASSERT_EQ(enhance(dir, input, "out.png", true).status, 0);
  ASSERT_EQ(enhance(dir, plain, "reference.png", true).status, 0);

  const cv::Mat out = cv::imread(dir.file("out.png"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(out.type(), CV_8UC4);
  cv::Mat out_colour, out_alpha;
  cv::cvtColor(out, out_colour, cv::COLOR_BGRA2BGR);
  cv::extractChannel(out, out_alpha, 3);
  EXPECT_EQ(cv::norm(out_colour, cv::imread(dir.file("reference.png"), cv::IMREAD_UNCHANGED), cv::NORM_INF), 0);
  cv::Mat expected(alpha.size(), CV_8UC1);
  int rules_differ = 0;
  for (int y = 0; y < alpha.rows; ++y) {
    for (int x = 0; x < alpha.cols; ++x) {
      const uint16_t v = alpha.at<uint16_t>(y, x);
      expected.at<uint8_t>(y, x) = c.narrow(v);
      // This counts the samples where the two narrowings disagree. If there are enough of them,
      // narrowing with the wrong rule cannot pass expect_alpha_kept.
      rules_differ += high_byte(v) != nearest(v);
    }
  }
  ASSERT_GT(rules_differ, 1000) << "the fixture cannot tell the two narrowings apart";
  expect_alpha_kept(out_alpha, expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, DeepAlpha,
                         ::testing::Values(DeepCase{".png", high_byte}, DeepCase{".tiff", nearest}),
                         [](const ::testing::TestParamInfo<DeepCase>& info) {
                           // The names are the bare extensions, "png" and "tiff", which are
                           // already unique.
                           return std::string(info.param.extension + 1);
                         });

}  // namespace
