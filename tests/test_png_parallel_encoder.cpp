// SPDX-License-Identifier: Apache-2.0
// The PNG encoder on every core against libpng's, byte for byte, on images that drive each of
// zlib's decisions: literals and runs that cross the pieces' cuts, runs of every length up to
// 258 and past it, blocks that zlib stores, blocks that span more than the window, rows of a
// few bytes and rows of a megabyte (the window's slides fall between or inside them), symbol
// counts that end exactly on a block's end.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <zlib.h>

#include "codec_fixtures.hpp"
#include "photo_file/codecs/png_codec.hpp"
#include "photo_file/codecs/png_parallel_encoder.hpp"
#include "photo_file/codecs/png_rle_deflate.hpp"
#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/process_clock_and_size.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes in runs: each run of a random value, of a length drawn from [shortest, longest].
cv::Mat runs(int rows, int cols, int channels, int shortest, int longest, unsigned seed) {
  cv::Mat image(rows, cols, CV_MAKETYPE(CV_8U, channels));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(shortest, longest), value(0, 255);
  unsigned char* at = image.data;
  unsigned char* const end = image.data + image.total() * image.elemSize();
  while (at < end) {
    const unsigned char v = static_cast<unsigned char>(value(random));
    for (int n = length(random); n > 0 && at < end; --n) *at++ = v;
  }
  return image;
}

cv::Mat noise(int rows, int cols, int channels, int top, unsigned seed) {
  cv::Mat image(rows, cols, CV_MAKETYPE(CV_8U, channels));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(0, top);
  for (std::size_t i = 0; i < image.total() * image.elemSize(); ++i) image.data[i] = static_cast<unsigned char>(value(random));
  return image;
}

// Noise with flat stretches: the runs make some blocks span far more than the window.
cv::Mat noise_and_flats(int rows, int cols, unsigned seed) {
  cv::Mat image = noise(rows, cols, 3, 255, seed);
  std::mt19937 random(seed + 1);
  for (int y = 0; y < rows; ++y) {
    if (random() % 3 == 0) image.row(y).setTo(cv::Scalar(random() % 256, random() % 256, random() % 256));
  }
  return image;
}

struct Case {
  const char* name;
  cv::Mat image;
};

TEST(PngParallelEncoder, WritesLibpngsBytes) {
  const Case cases[] = {
      {"noise", noise(600, 700, 3, 255, 1)},
      {"noise_of_few_values", noise(500, 800, 3, 3, 2)},
      {"photo_like", plumo_test::photo_like(900, 600, 3, 3)},
      {"one_colour", cv::Mat(1024, 1024, CV_8UC3, cv::Scalar(10, 200, 30))},
      {"grey_one_value", cv::Mat(700, 2000, CV_8UC1, cv::Scalar(77))},
      {"short_runs", runs(700, 600, 3, 1, 6, 3)},
      {"runs_about_a_match", runs(600, 700, 4, 250, 270, 4)},
      {"long_runs", runs(800, 800, 3, 200, 5000, 5)},
      {"noise_and_flat_rows", noise_and_flats(900, 500, 6)},
      {"one_pixel_wide", noise(400000, 1, 3, 255, 7)},
      {"one_row", noise(1, 400000, 3, 255, 8)},
      {"grey_rows_of_a_few_bytes", runs(300000, 5, 1, 1, 40, 9)},
      {"alpha_noise", noise(512, 640, 4, 255, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected, encoded;
    std::string error;
    ASSERT_TRUE(plumo::encode_png(c.image, expected, error)) << error;
    ASSERT_TRUE(plumo::encode_png_in_parallel(c.image, encoded));
    ASSERT_EQ(encoded.size(), expected.size());
    EXPECT_TRUE(encoded == expected);
  }
}

// The tokens' count landing on a block's end, where zlib adds an empty last block: flat
// images of sizes around a multiple of 16383 literals (noise rows) and runs.
TEST(PngParallelEncoder, WritesLibpngsBytesWhereTheSymbolsEndOnABlock) {
  for (int extra = 0; extra < 6; ++extra) {
    // Each noise byte is one literal: (1 + 3 * cols) * rows bytes, most of them literals.
    const int cols = 16383 / 3 * 2 + extra;
    const cv::Mat image = noise(44, cols, 3, 255, 20 + static_cast<unsigned>(extra));
    Bytes expected, encoded;
    std::string error;
    ASSERT_TRUE(plumo::encode_png(image, expected, error)) << error;
    ASSERT_TRUE(plumo::encode_png_in_parallel(image, encoded));
    EXPECT_TRUE(encoded == expected) << cols;
  }
}

// zlib's own stream: level 1, Z_RLE, a row at a time, then Z_FINISH.
Bytes zlib_stream(const Bytes& data, std::size_t row_bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, Z_RLE), Z_OK);
  Bytes out(data.size() + data.size() / 8 + 1024);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  for (std::size_t at = 0; at < data.size(); at += row_bytes) {
    stream.next_in = const_cast<Bytef*>(data.data() + at);
    stream.avail_in = static_cast<uInt>(row_bytes);
    deflate(&stream, Z_NO_FLUSH);
  }
  stream.avail_in = 0;
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Random rows and runs of every mix, rows of 1 byte to 60 kB, against zlib itself.
TEST(RleDeflate, MakesZlibsStreamForRowsOfAnyLengthAndRunsOfAnyMix) {
  if (!plumo::rle_deflate_matches_zlib()) GTEST_SKIP() << "zlib " << zlibVersion() << " makes other streams";
  std::mt19937 random(27);
  for (int c = 0; c < 120; ++c) {
    const std::size_t row_bytes = 1 + random() % (c % 3 == 0 ? 8 : c % 3 == 1 ? 3000 : 60000);
    const std::size_t rows = 1 + random() % std::max<std::size_t>(1, 400000 / row_bytes);
    Bytes data(row_bytes * rows);
    const unsigned mix = random() % 5, longest = 1 + random() % 2000, values = 1 + random() % 256;
    for (std::size_t i = 0; i < data.size();) {
      const unsigned char value = static_cast<unsigned char>(random() % values);
      std::size_t length = 1;
      if (mix == 1) length = 1 + random() % longest;
      if (mix == 2 && random() % 4 == 0) length = 1 + random() % longest;
      if (mix == 3) length = 255 + random() % 6;
      if (mix == 4 && random() % 50 == 0) length = 100000;
      for (std::size_t k = 0; k < length && i < data.size(); ++k) data[i++] = value;
    }
    const plumo::DeflatedRows made = plumo::rle_deflate_rows(data.data(), data.size(), row_bytes);
    const Bytes expected = zlib_stream(data, row_bytes);
    ASSERT_TRUE(Bytes(made.data(), made.data() + made.size) == expected)
        << "case " << c << ": rows of " << row_bytes << " bytes, " << rows << " rows, mix " << mix;
  }
}

// Under an address-space limit that its buffers (about twice the output) do not fit in, the
// PNG is still written, through libpng, which needs less.
TEST(PngParallelEncoder, LeavesAPngItsBuffersDoNotFitToLibpng) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow takes the address space a limit counts";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with no threads yet
  const auto encode_under_a_limit = [] {
    const cv::Mat image = runs(4600, 4600, 3, 50, 400, 30);  // 63 MB that compress well
    Bytes expected, encoded, probe;
    std::string error;
    if (!plumo::encode_png(image, expected, error)) std::_Exit(2);
    const rlimit limit = {plumo::address_space_in_use() + (std::size_t(48) << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    if (plumo::encode_png_in_parallel(image, probe)) std::_Exit(4);  // the limit was not reached
    if (!plumo::encode_image("out.png", image, encoded, error)) std::_Exit(5);
    std::_Exit(encoded == expected ? 0 : 6);
  };
  EXPECT_EXIT(encode_under_a_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(PngParallelEncoder, LeavesWhatItDoesNotTakeToLibpng) {
  Bytes encoded = {1, 2, 3};
  EXPECT_FALSE(plumo::encode_png_in_parallel(noise(100, 100, 3, 255, 1), encoded));  // small
  EXPECT_FALSE(plumo::encode_png_in_parallel(cv::Mat(800, 800, CV_16UC3, cv::Scalar::all(9)), encoded));
  EXPECT_FALSE(plumo::encode_png_in_parallel(cv::Mat(800, 800, CV_8UC2, cv::Scalar::all(9)), encoded));
  EXPECT_EQ(encoded, (Bytes{1, 2, 3}));
}

}  // namespace
