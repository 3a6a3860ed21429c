// SPDX-License-Identifier: Apache-2.0
// A photograph's colour and alpha decoded together, through the decoding process: the pixels
// must be those of the colour decoding (OpenCV's IMREAD_COLOR for the formats it reads) and
// the alpha that of its unchanged decoding, narrowed as the colour is, for every kind of file:
// grey, palette, CMYK, 16 bits, floating point, with or without alpha.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <tiffio.h>

#include "photo_file/alpha_channel.hpp"
#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/photograph_reader.hpp"
#include "test_support.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using plumo_test::TempDir;

constexpr int kWidth = 37, kHeight = 29;

// The fixtures' shared size, used by the TIFFs, the random images and the Sun raster alike; 29
// rows in strips of 5 make six strips, the last of them holding 4 rows.
struct TiffLayout {
  // Passed as they are to libtiff's SamplesPerPixel, BitsPerSample and Photometric tags.
  int samples, bits, photometric;
  int extra = -1;  // the ExtraSamples value, or none written
};

// A TIFF of random samples in strips of 5 rows, written by libtiff.
Bytes tiff_of(const TiffLayout& layout, const std::string& path) {
  // When the file cannot be opened, the empty result reaches the test's ASSERT_FALSE on empty
  // bytes, so the case fails there and not here.
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return {};
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 5);
  // The ExtraSamples tag is written only for a value of 0 or more, with a count of 1; the default
  // of -1 leaves it out, as in TiffRgba8WithoutExtraSamples.
  if (layout.extra >= 0) {
    const uint16_t extra = static_cast<uint16_t>(layout.extra);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (layout.photometric == PHOTOMETRIC_PALETTE) {
    // One entry per index, 256 for 8 bits, in three 16-bit ramps that wrap on the cast: index 2
    // gives red 3598, green 64935 and blue 4, and index 255 gives red 458745 mod 65536 = 65529.
    std::vector<uint16_t> red(1u << layout.bits), green(red.size()), blue(red.size());
    for (size_t i = 0; i < red.size(); ++i) {
      red[i] = static_cast<uint16_t>(i * 257 * 7);
      green[i] = static_cast<uint16_t>(65535 - i * 300);
      blue[i] = static_cast<uint16_t>(i * i);
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  // The seed comes from the layout, so each run gives the same pixels: {4, 16} seeds 416. Layouts
  // with equal samples and bits share a seed, such as RGBA 8 and CMYK 8 (408).
  cv::RNG random(layout.samples * 100 + layout.bits);
  // libtiff gives the packed bytes of one row: 111 for RGB 8 bits, and 5 for bilevel, since 37
  // one-bit samples need 5 bytes; every byte is random, so any palette index can appear.
  std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
  for (int y = 0; y < kHeight; ++y) {
    for (auto& sample : row) sample = static_cast<unsigned char>(random.uniform(0, 256));
    TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y));
  }
  // Closing flushes the last strip and the directory; the file is read back only after that, so
  // the bytes are complete.
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Float images reach from -0.1 to just under 1.4, past both ends of [0, 1]; integer images cover
// the whole range of their depth, since the upper bound is exclusive.
cv::Mat random_image(int type, int seed, int width = kWidth, int height = kHeight) {
  cv::Mat image(height, width, type);
  cv::RNG random(static_cast<std::uint64_t>(seed));
  const int depth = CV_MAT_DEPTH(type);
  if (depth == CV_32F) {
    random.fill(image, cv::RNG::UNIFORM, -0.1, 1.4);
  } else {
    random.fill(image, cv::RNG::UNIFORM, 0, depth == CV_16U ? 65536 : 256);
  }
  return image;
}

Bytes opencv_encoded(const std::string& extension, const cv::Mat& image) {
  Bytes bytes;
  // A failed encoding is recorded as a non-fatal failure and leaves the bytes empty, which the
  // test then refuses.
  if (!cv::imencode(extension, image, bytes)) ADD_FAILURE() << "cannot write " << extension;
  return bytes;
}

// A Sun raster of 32 bits per pixel, which OpenCV does not write.
Bytes sun_raster_32() {
  // A header of eight big-endian words, then 4 bytes a pixel: 32 + 4 * 37 * 29 = 4324 bytes. The
  // six words written are the format's signature, the width, the height, the depth 32, the data
  // length and the type 1; the last two stay zero.
  Bytes bytes(32 + 4 * kWidth * kHeight);
  const auto put = [&](size_t at, uint32_t value) {
    // Big-endian: byte at+0 takes bits 31 to 24.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  };
  put(0, 0x59a66a95);
  put(4, kWidth);
  put(8, kHeight);
  put(12, 32);
  put(16, 4 * kWidth * kHeight);
  put(20, 1);
  // A fixed pattern, i * 37 cut to 8 bits: byte 32 gets 1184 mod 256 = 160.
  for (size_t i = 32; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37);
  return bytes;
}

// What the colour decoding and a second, unchanged one give together: the alpha of the
// unchanged one, 8 bits as they are, 16 bits narrowed by the rule that gives the colour
// decoding's samples; none for other depths.
void colour_and_alpha_of_two_decodings(const Bytes& bytes, bool tiff, cv::Mat& colour, cv::Mat& alpha) {
  colour = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  const cv::Mat stored = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  // Released first, so every early return leaves no alpha.
  alpha.release();
  // Only a 4-channel stored image gives alpha; grey with alpha (2 channels) gives none, as the
  // table expects for TiffGreyAndAlpha8.
  if (stored.channels() != 4) return;
  if (stored.depth() == CV_8U) {
    cv::extractChannel(stored, alpha, 3);
    return;
  }
  if (stored.depth() != CV_16U) return;
  const auto high_byte = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  // The two rules differ on some values: 65280 gives 255 by its high byte but 254 by rounding. v *
  // 255 + 32767 stays below 2^32, so it cannot overflow.
  const auto nearest = [](uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); };
  for (int attempt = 0; attempt < 2; ++attempt) {
    // TIFF tries rounding first, and other formats try the high byte first; each tries the other
    // rule second.
    const bool use_nearest = (attempt == 0) == tiff;
    cv::Mat narrowed(stored.size(), CV_8UC4);
    for (int y = 0; y < stored.rows; ++y) {
      // Each row holds 4 interleaved samples per pixel, so the walk covers cols * 4 values.
      for (int x = 0; x < stored.cols * 4; ++x) {
        const uint16_t v = stored.ptr<uint16_t>(y)[x];
        narrowed.ptr<uint8_t>(y)[x] = use_nearest ? nearest(v) : high_byte(v);
      }
    }
    cv::Mat narrowed_colour;
    cv::cvtColor(narrowed, narrowed_colour, cv::COLOR_BGRA2BGR);
    // A rule is kept only if it reproduces the colour decoding exactly; when neither rule does,
    // alpha stays empty, which is how TiffRgba16Unassociated ends with none.
    if (cv::norm(narrowed_colour, colour, cv::NORM_INF) != 0) continue;
    cv::extractChannel(narrowed, alpha, 3);
    return;
  }
}

// tiff chooses the order in which the narrowing rules are tried, and alpha is the result the
// reference decoding must agree with.
struct FileCase {
  const char* name;
  Bytes bytes;
  bool tiff;
  bool alpha;  // the decoding gives an alpha channel
};

// Prints the case's name in gtest's messages instead of a dump of its bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::vector<FileCase> file_cases() {
  TempDir dir;
  // Every TIFF case writes over the same path; each case's bytes are read back before the next
  // case writes, and the folder lasts until the list is returned.
  const std::string path = dir.file("fixture.tif");
  return {
      {"TiffRgb8", tiff_of({3, 8, PHOTOMETRIC_RGB}, path), true, false},
      {"TiffRgba8WithoutExtraSamples", tiff_of({4, 8, PHOTOMETRIC_RGB}, path), true, true},
      {"TiffRgba8Unassociated", tiff_of({4, 8, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA}, path), true, true},
      {"TiffRgba8Associated", tiff_of({4, 8, PHOTOMETRIC_RGB, EXTRASAMPLE_ASSOCALPHA}, path), true, true},
      {"TiffGrey8", tiff_of({1, 8, PHOTOMETRIC_MINISBLACK}, path), true, false},
      {"TiffGrey8WhiteIsZero", tiff_of({1, 8, PHOTOMETRIC_MINISWHITE}, path), true, false},
      {"TiffGreyAndAlpha8", tiff_of({2, 8, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA}, path), true, false},
      {"TiffBilevel", tiff_of({1, 1, PHOTOMETRIC_MINISBLACK}, path), true, false},
      {"TiffPalette8", tiff_of({1, 8, PHOTOMETRIC_PALETTE}, path), true, false},
      {"TiffCmyk8", tiff_of({4, 8, PHOTOMETRIC_SEPARATED}, path), true, true},
      {"TiffRgb16", tiff_of({3, 16, PHOTOMETRIC_RGB}, path), true, false},
      // No narrowing of its samples gives the colour decoding's (which takes the alpha into
      // account): its alpha is dropped.
      {"TiffRgba16Unassociated", tiff_of({4, 16, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA}, path), true, false},
      {"TiffGrey16", tiff_of({1, 16, PHOTOMETRIC_MINISBLACK}, path), true, false},
      {"TiffBgraByOpenCV", opencv_encoded(".tif", random_image(CV_8UC4, 1)), true, true},
      {"TiffBgra16ByOpenCV", opencv_encoded(".tif", random_image(CV_16UC4, 2)), true, true},
      // OpenJPEG writes nothing this small: 300 x 280.
      {"Jpeg2000Bgr", opencv_encoded(".jp2", random_image(CV_8UC3, 3, 300, 280)), false, false},
      {"Jpeg2000Bgra", opencv_encoded(".jp2", random_image(CV_8UC4, 4, 300, 280)), false, true},
      {"Jpeg2000Grey", opencv_encoded(".jp2", random_image(CV_8UC1, 5, 300, 280)), false, false},
      {"Jpeg2000Bgra16", opencv_encoded(".jp2", random_image(CV_16UC4, 6, 300, 280)), false, true},
      {"OpenExrBgra", opencv_encoded(".exr", random_image(CV_32FC4, 7)), false, false},
      {"OpenExrBgr", opencv_encoded(".exr", random_image(CV_32FC3, 8)), false, false},
      {"SunRasterBgr", opencv_encoded(".ras", random_image(CV_8UC3, 9)), false, false},
      {"SunRasterGrey", opencv_encoded(".ras", random_image(CV_8UC1, 10)), false, false},
      {"SunRaster32Bits", sun_raster_32(), false, false},
      {"WebPLosslessBgra", opencv_encoded(".webp", random_image(CV_8UC4, 11)), false, true},
      {"PngBgra", opencv_encoded(".png", random_image(CV_8UC4, 12)), false, true},
      {"PngBgra16", opencv_encoded(".png", random_image(CV_16UC4, 13)), false, true},
  };
}

class ColourAndAlpha : public ::testing::TestWithParam<FileCase> {};

TEST_P(ColourAndAlpha, AreThoseOfTheColourDecodingAndTheUnchangedOne) {
  const FileCase& c = GetParam();
  ASSERT_FALSE(c.bytes.empty());
  cv::Mat colour, alpha;
  colour_and_alpha_of_two_decodings(c.bytes, c.tiff, colour, alpha);
  ASSERT_FALSE(colour.empty()) << "OpenCV cannot read the fixture";
  // The reference decoding is checked against the table first, so a later mismatch points at the
  // library.
  ASSERT_EQ(!alpha.empty(), c.alpha) << "the fixture's alpha";
  // The codecs asked for both, whatever the file's header says.
  cv::Mat both;
  // Asked for colour and alpha together, with 1 << 24 (16777216) as the limit argument.
  ASSERT_EQ(plumo::decode_photograph(c.bytes.data(), c.bytes.size(), plumo::DecodedChannels::colour_and_alpha,
                                     1 << 24, both)
                .status,
            plumo::DecodeStatus::decoded);
  ASSERT_EQ(both.channels(), alpha.empty() ? 3 : 4);
  // Where there is no alpha, both_colour shares both's pixels; cvtColor replaces them only when a
  // fourth channel is there to drop.
  cv::Mat both_colour = both;
  if (!alpha.empty()) cv::cvtColor(both, both_colour, cv::COLOR_BGRA2BGR);
  EXPECT_EQ(cv::norm(both_colour, colour, cv::NORM_INF), 0) << "the codecs' colour";
  if (!alpha.empty()) {
    cv::Mat both_alpha;
    cv::extractChannel(both, both_alpha, 3);
    EXPECT_EQ(cv::norm(both_alpha, alpha, cv::NORM_INF), 0) << "the codecs' alpha";
  }
  // The decoding process asked for the colour alone, then for alpha where the file may hold it.
  TempDir dir;
  plumo_test::write_file(dir.file("in"), std::string(c.bytes.begin(), c.bytes.end()));
  std::vector<std::string> notices;
  const plumo::NoticeSink notice = [&](const std::string& line) { notices.push_back(line); };
  // The file is opened once and decoded twice, first without alpha and then with it; each time the
  // colour must be 8-bit BGR equal to the reference, and alpha must come only when it is asked for
  // and the case has it.
  const plumo::PhotographFile file = plumo::PhotographFile::open(dir.file("in"), 1 << 24, notice);
  for (bool with_alpha : {false, true}) {
    const plumo::DecodedPhotograph decoded = file.decode(with_alpha, notice);
    ASSERT_EQ(decoded.colour.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(decoded.colour, colour, cv::NORM_INF), 0) << "the colour, with alpha " << with_alpha;
    ASSERT_EQ(!decoded.alpha.empty(), with_alpha && c.alpha);
    if (!decoded.alpha.empty()) {
      EXPECT_EQ(cv::norm(decoded.alpha, alpha, cv::NORM_INF), 0) << "the alpha";
    }
  }
}

// gtest names each case after FileCase::name, so names must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ColourAndAlpha, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
