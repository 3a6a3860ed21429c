// SPDX-License-Identifier: Apache-2.0
// The direct JPEG and PNG codecs against OpenCV's: the same pixels on decoding, the same bytes
// on encoding, and a clean refusal of damaged and oversized files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "codec_fixtures.hpp"
#include "photo_file/jpeg_check.hpp"
#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/codecs/jpeg_codec.hpp"
#include "photo_file/codecs/png_codec.hpp"
#include "test_support.hpp"

namespace {

using plumo::DecodedChannels;
using plumo::DecodeOutcome;
using plumo::DecodeStatus;
using plumo_test::Bytes;

constexpr std::uint64_t no_limit = std::uint64_t(1) << 40;

cv::Mat opencv_decode(const Bytes& bytes, int flags) {
  return cv::imdecode(bytes, flags);
}

DecodeOutcome direct_decode(const Bytes& bytes, DecodedChannels channels, cv::Mat& image,
                            std::uint64_t max_pixels = no_limit) {
  return plumo::decode_photograph(bytes.data(), bytes.size(), channels, max_pixels, image);
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// What IMREAD_UNCHANGED shows of a file's transparency, as colour_and_alpha gives it: 16-bit
// samples narrowed to their high byte, and BGR when OpenCV gives no four channels.
cv::Mat expected_with_alpha(const Bytes& bytes) {
  cv::Mat stored = opencv_decode(bytes, cv::IMREAD_UNCHANGED);
  if (stored.channels() != 4) return opencv_decode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (stored.depth() != CV_16U) return stored;
  cv::Mat high_bytes(stored.size(), CV_8UC4);
  for (int y = 0; y < stored.rows; ++y) {
    for (int x = 0; x < stored.cols * 4; ++x) high_bytes.ptr<uchar>(y)[x] = stored.ptr<ushort>(y)[x] >> 8;
  }
  return high_bytes;
}

// ---------------------------------------------------------------- JPEG decoding

struct JpegCase {
  const char* name;
  int width, height;
  plumo_test::JpegSettings settings;
};

std::vector<JpegCase> jpeg_cases() {
  using S = plumo_test::JpegSettings;
  auto with = [](J_COLOR_SPACE stored, int h, int v, bool progressive, int restarts) {
    S settings;
    settings.stored = stored;
    settings.luma_h = h;
    settings.luma_v = v;
    settings.progressive = progressive;
    settings.restart_rows = restarts;
    return settings;
  };
  return {
      {"baseline 4:2:0", 64, 48, with(JCS_YCbCr, 2, 2, false, 0)},
      {"4:4:4", 40, 30, with(JCS_YCbCr, 1, 1, false, 0)},
      {"4:2:2", 41, 29, with(JCS_YCbCr, 2, 1, false, 0)},
      {"4:4:0", 33, 35, with(JCS_YCbCr, 1, 2, false, 0)},
      {"4:1:1", 50, 20, with(JCS_YCbCr, 4, 1, false, 0)},
      {"progressive 4:2:0", 77, 51, with(JCS_YCbCr, 2, 2, true, 0)},
      {"progressive 4:4:4", 31, 17, with(JCS_YCbCr, 1, 1, true, 0)},
      {"restart markers", 96, 80, with(JCS_YCbCr, 2, 2, false, 1)},
      {"progressive with restarts", 70, 66, with(JCS_YCbCr, 2, 1, true, 2)},
      {"1 x 1", 1, 1, with(JCS_YCbCr, 2, 2, false, 0)},
      {"odd 1 x 9", 1, 9, with(JCS_YCbCr, 2, 2, false, 0)},
      {"odd 13 x 1", 13, 1, with(JCS_YCbCr, 2, 2, true, 0)},
      {"grey", 45, 27, with(JCS_GRAYSCALE, 1, 1, false, 0)},
      {"grey progressive", 19, 23, with(JCS_GRAYSCALE, 1, 1, true, 0)},
      {"RGB stored", 24, 24, with(JCS_RGB, 1, 1, false, 0)},
      {"CMYK", 37, 21, with(JCS_CMYK, 1, 1, false, 0)},
      {"YCCK", 37, 21, with(JCS_YCCK, 2, 2, false, 0)},
      {"YCCK progressive", 18, 26, with(JCS_YCCK, 2, 1, true, 0)},
  };
}

cv::Mat source_for(const JpegCase& c, int seed) {
  if (c.settings.stored == JCS_GRAYSCALE) return plumo_test::photo_like(c.width, c.height, 1, seed);
  if (c.settings.stored == JCS_CMYK || c.settings.stored == JCS_YCCK) {
    return plumo_test::photo_like(c.width, c.height, 4, seed);
  }
  return plumo_test::photo_like(c.width, c.height, 3, seed);
}

TEST(JpegDecoding, GivesOpenCVsPixelsForEveryVariant) {
  int seed = 0;
  for (const JpegCase& c : jpeg_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = plumo_test::make_jpeg(source_for(c, ++seed), c.settings);
    const cv::Mat expected = opencv_decode(file, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    ASSERT_FALSE(expected.empty());
    for (const DecodedChannels channels : {DecodedChannels::colour, DecodedChannels::colour_and_alpha}) {
      cv::Mat decoded;
      const DecodeOutcome outcome = direct_decode(file, channels, decoded);
      ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
      EXPECT_TRUE(same_pixels(decoded, expected));
      EXPECT_FALSE(outcome.data_ends_early);
      EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
    }
  }
}

// The pixels land in the caller's rows, `stride` apart, and nowhere else.
TEST(JpegDecoding, WritesOnlyTheCallersRows) {
  for (const bool png : {false, true}) {
    SCOPED_TRACE(png ? "PNG" : "JPEG");
    const cv::Mat source = plumo_test::photo_like(21, 11, 3, 5);
    std::vector<unsigned char> encoded;
    std::string error;
    ASSERT_TRUE(plumo::encode_image(png ? ".png" : ".jpg", source, encoded, error)) << error;
    const cv::Mat expected = opencv_decode(encoded, cv::IMREAD_COLOR);
    const std::size_t stride = 21 * 3 + 13;
    std::vector<unsigned char> memory(stride * 11 + 64, 0xa5);
    plumo::ImageShape seen;
    const DecodeOutcome outcome = plumo::decode_photograph(
        encoded.data(), encoded.size(), DecodedChannels::colour, no_limit, [&](const plumo::ImageShape& shape) {
          seen = shape;
          return plumo::PixelDestination{memory.data() + 32, stride};
        });
    ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
    EXPECT_EQ(seen.width, 21);
    EXPECT_EQ(seen.height, 11);
    EXPECT_EQ(seen.channels, 3);
    const cv::Mat placed(11, 21, CV_8UC3, memory.data() + 32, stride);
    EXPECT_TRUE(same_pixels(placed, expected));
    for (std::size_t at = 0; at < memory.size(); ++at) {
      const bool inside = at >= 32 && (at - 32) % stride < 21 * 3 && (at - 32) / stride < 11;
      if (!inside) {
        ASSERT_EQ(memory[at], 0xa5) << "byte " << at << " outside the rows was written";
      }
    }
  }
}

// ---------------------------------------------------------------- PNG decoding

struct PngCase {
  const char* name;
  int width, height;
  plumo_test::PngSettings settings;
};

std::vector<PngCase> png_cases() {
  std::vector<PngCase> cases;
  struct Type {
    const char* name;
    int colour_type;
    std::vector<int> depths;
  };
  const Type types[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
      {"palette", PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
      {"RGB", PNG_COLOR_TYPE_RGB, {8, 16}},
      {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
      {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
  };
  static std::vector<std::string> names;  // the cases' names live as long as the cases
  names.reserve(200);
  for (const Type& type : types) {
    for (const int depth : type.depths) {
      for (const bool interlaced : {false, true}) {
        const bool can_have_trns = type.colour_type != PNG_COLOR_TYPE_GRAY_ALPHA && type.colour_type != PNG_COLOR_TYPE_RGB_ALPHA;
        for (const bool transparency : can_have_trns ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
          names.push_back(std::string(type.name) + " " + std::to_string(depth) + "-bit" +
                          (interlaced ? " interlaced" : "") + (transparency ? " tRNS" : ""));
          const int width = 13 + depth, height = interlaced ? 9 : 6;
          cases.push_back({names.back().c_str(), width, height, {type.colour_type, depth, interlaced, transparency}});
        }
      }
    }
  }
  cases.push_back({"1 x 1 RGB", 1, 1, {PNG_COLOR_TYPE_RGB, 8, false, false}});
  cases.push_back({"1 x 1 interlaced RGBA", 1, 1, {PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false}});
  cases.push_back({"3 x 2 interlaced palette", 3, 2, {PNG_COLOR_TYPE_PALETTE, 4, true, true}});
  return cases;
}

TEST(PngDecoding, GivesOpenCVsPixelsForEveryBitDepthAndType) {
  int seed = 0;
  for (const PngCase& c : png_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = plumo_test::make_png(c.width, c.height, c.settings, ++seed);
    const cv::Mat colour = opencv_decode(file, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    ASSERT_FALSE(colour.empty());
    cv::Mat decoded;
    DecodeOutcome outcome = direct_decode(file, DecodedChannels::colour, decoded);
    ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
    EXPECT_TRUE(same_pixels(decoded, colour));

    const cv::Mat with_alpha = expected_with_alpha(file);
    outcome = direct_decode(file, DecodedChannels::colour_and_alpha, decoded);
    ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
    EXPECT_EQ(decoded.channels(), with_alpha.channels());
    EXPECT_TRUE(same_pixels(decoded, with_alpha));
    if (decoded.channels() == 4) {
      // The colour beside the alpha is the colour decoding's.
      cv::Mat bgr;
      cv::extractChannel(decoded, bgr, 0);
      cv::Mat first;
      cv::extractChannel(colour, first, 0);
      EXPECT_TRUE(same_pixels(bgr, first));
    }
    EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
  }
}

// ---------------------------------------------------------------- encoding

TEST(Encoding, GivesOpenCVsBytes) {
  struct Case {
    int width, height, channels, depth;
  };
  const Case images[] = {{1, 1, 3, CV_8U},   {17, 13, 3, CV_8U}, {64, 48, 3, CV_8U}, {31, 7, 4, CV_8U},
                         {16, 16, 1, CV_8U}, {9, 33, 3, CV_16U}, {5, 5, 4, CV_16U},  {12, 3, 1, CV_16U},
                         {300, 2, 3, CV_8U}, {640, 480, 3, CV_8U}};
  int seed = 100;
  for (const Case& c : images) {
    const cv::Mat image = plumo_test::photo_like(c.width, c.height, c.channels, ++seed, c.depth);
    for (const char* extension : {".png", ".jpg", ".JPEG", ".jpe", "out/photo.PNG"}) {
      const bool jpeg = std::strchr("jJ", extension[1]) != nullptr;
      if (jpeg && c.depth != CV_8U) continue;
      SCOPED_TRACE(std::string(extension) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                   std::to_string(c.channels) + (c.depth == CV_16U ? " 16-bit" : ""));
      EXPECT_EQ(plumo::encoder_route_of(extension, image), jpeg ? plumo::CodecRoute::jpeg : plumo::CodecRoute::png);
      std::vector<unsigned char> expected;
      ASSERT_TRUE(cv::imencode(extension, image, expected));
      // Into an empty buffer, and into one that holds bytes already and less room than the
      // file needs: the encoder starts it afresh and grows it.
      std::vector<unsigned char> empty, used(1000, 0xEE);
      for (std::vector<unsigned char>* encoded : {&empty, &used}) {
        std::string error;
        ASSERT_TRUE(plumo::encode_image(extension, image, *encoded, error)) << error;
        EXPECT_TRUE(*encoded == expected) << encoded->size() << " bytes, OpenCV's " << expected.size();
      }
    }
  }
}

TEST(Encoding, RefusesImagesTheEncoderCannotTake) {
  std::vector<unsigned char> encoded;
  std::string error;
  EXPECT_FALSE(plumo::encode_jpeg(cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(0)), encoded, error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(plumo::encode_png(cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(0)), encoded, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(plumo::encode_jpeg(cv::Mat(), encoded, error));
  error.clear();
  EXPECT_FALSE(plumo::encode_image("photo.heic", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)), encoded, error));
  EXPECT_NE(error.find("heic"), std::string::npos) << error;
}

// ---------------------------------------------------------------- damaged and hostile files

struct DamageCase {
  const char* name;
  Bytes file;
};

std::vector<DamageCase> intact_files() {
  plumo_test::JpegSettings progressive;
  progressive.progressive = true;
  plumo_test::JpegSettings cmyk;
  cmyk.stored = JCS_CMYK;
  return {
      {"baseline JPEG", plumo_test::make_jpeg(plumo_test::photo_like(40, 40, 3, 1), {})},
      {"progressive JPEG", plumo_test::make_jpeg(plumo_test::photo_like(40, 40, 3, 2), progressive)},
      {"CMYK JPEG", plumo_test::make_jpeg(plumo_test::photo_like(24, 24, 4, 3), cmyk)},
      {"RGB PNG", plumo_test::make_png(40, 40, {PNG_COLOR_TYPE_RGB, 8, false, false}, 4)},
      {"interlaced palette PNG", plumo_test::make_png(40, 40, {PNG_COLOR_TYPE_PALETTE, 8, true, true}, 5)},
      {"16-bit RGBA PNG", plumo_test::make_png(40, 40, {PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false}, 6)},
  };
}

// Every cut of a file ends in a clean outcome: a JPEG decodes with the data's end reported or is
// refused, a PNG is refused (as OpenCV refuses it).
TEST(DamagedFiles, CutFilesEndCleanly) {
  for (const DamageCase& c : intact_files()) {
    SCOPED_TRACE(c.name);
    const bool jpeg = c.file[0] == 0xff;
    for (std::size_t length = 0; length + 2 < c.file.size(); length += 1 + length / 8) {
      SCOPED_TRACE("cut at " + std::to_string(length));
      const Bytes cut(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(length));
      cv::Mat decoded;
      const DecodeOutcome outcome = direct_decode(cut, DecodedChannels::colour_and_alpha, decoded);
      if (outcome.status == DecodeStatus::decoded) {
        ASSERT_TRUE(jpeg) << "a cut PNG decoded";
        EXPECT_TRUE(outcome.data_ends_early || !outcome.warnings.empty());
        EXPECT_EQ(decoded.size(), cv::Size(outcome.shape.width, outcome.shape.height));
      } else {
        EXPECT_FALSE(outcome.error.empty() && outcome.status == DecodeStatus::unreadable);
        EXPECT_TRUE(decoded.empty());
      }
    }
  }
}

// The data's end found in the decoding pass is the one libjpeg's separate check finds (the check
// the reader runs today), cut by cut: inside a scan, between the scans of a progressive file,
// inside the restart intervals; a missing end marker alone loses nothing. (Past the cut the
// pixels are libjpeg's grey, where OpenCV's suspending source repeats the last row: such a
// file is refused as damaged either way.)
TEST(DamagedFiles, JpegDataEndingEarlyIsFoundInTheDecodingPass) {
  plumo_test::TempDir folder;
  plumo_test::JpegSettings progressive, restarts;
  progressive.progressive = true;
  restarts.restart_rows = 1;
  const Bytes files[] = {plumo_test::make_jpeg(plumo_test::photo_like(48, 40, 3, 9), {}),
                         plumo_test::make_jpeg(plumo_test::photo_like(48, 40, 3, 10), progressive),
                         plumo_test::make_jpeg(plumo_test::photo_like(48, 40, 3, 11), restarts)};
  int ends_early = 0, complete = 0;
  for (const Bytes& file : files) {
    for (std::size_t length = file.size() / 3; length <= file.size(); length += 1 + (file.size() - length) / 40) {
      SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(file.size()));
      const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
      const std::string path = folder.file("cut.jpg");
      plumo_test::write_file(path, std::string(cut.begin(), cut.end()));
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const plumo::JpegData checked = plumo::check_jpeg_data(fd);
      ::close(fd);
      cv::Mat decoded;
      const DecodeOutcome outcome = direct_decode(cut, DecodedChannels::colour, decoded);
      EXPECT_EQ(outcome.data_ends_early, checked == plumo::JpegData::ends_early);
      if (checked != plumo::JpegData::complete) {
        EXPECT_TRUE(outcome.status == DecodeStatus::decoded ? outcome.data_ends_early : !outcome.error.empty());
        if (checked == plumo::JpegData::unreadable) {
          EXPECT_NE(outcome.status, DecodeStatus::decoded);
        }
      } else {
        EXPECT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
      }
      ++(outcome.data_ends_early ? ends_early : complete);
    }
  }
  EXPECT_GT(ends_early, 20);
  EXPECT_GE(complete, 3);  // at least each file whole and without its end marker
}

// The CRC of every chunk whose length fits in the file, computed again.
void fix_png_checksums(Bytes& png) {
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::size_t length = std::size_t(png[at]) << 24 | std::size_t(png[at + 1]) << 16 |
                               std::size_t(png[at + 2]) << 8 | png[at + 3];
    if (length > png.size() - at - 12) return;
    const uLong crc = crc32(crc32(0, nullptr, 0), png.data() + at + 4, static_cast<uInt>(length + 4));
    for (int i = 0; i < 4; ++i) png[at + 8 + length + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    at += length + 12;
  }
}

// Bytes overwritten at random places: whatever the outcome, no crash, no hang, no read or
// write outside the buffers (the sanitizer build checks the last).
TEST(DamagedFiles, CorruptBytesEndCleanly) {
  cv::RNG random(2718);
  int jpeg_decoded_by_both = 0, png_decoded_by_both = 0;
  for (const DamageCase& c : intact_files()) {
    SCOPED_TRACE(c.name);
    int compared = 0, both_decoded = 0;
    for (int trial = 0; trial < 150; ++trial) {
      Bytes damaged = c.file;
      const int changes = 1 + trial % 6;
      for (int i = 0; i < changes; ++i) {
        // Most changes near the start, where the headers are.
        const std::size_t limit = trial % 2 ? damaged.size() : std::min<std::size_t>(damaged.size(), 200);
        damaged[static_cast<std::size_t>(random.uniform(2, static_cast<int>(limit)))] =
            static_cast<unsigned char>(random.uniform(0, 256));
      }
      // Half the damaged PNGs with their checksums made right again: the damage then reaches
      // the chunks' contents (sizes, palette, compressed data) instead of stopping at the check.
      if (damaged[0] == 0x89 && trial % 2 == 0) fix_png_checksums(damaged);
      cv::Mat decoded;
      const DecodeOutcome outcome = direct_decode(damaged, DecodedChannels::colour, decoded, 1 << 22);
      cv::Mat with_alpha;
      direct_decode(damaged, DecodedChannels::colour_and_alpha, with_alpha, 1 << 22);
      if (outcome.status == DecodeStatus::decoded) {
        EXPECT_EQ(decoded.cols, outcome.shape.width);
        EXPECT_EQ(decoded.rows, outcome.shape.height);
      } else {
        EXPECT_TRUE(decoded.empty());
      }
      // Damage is met as OpenCV meets it, but at the end of the data, where OpenCV's source
      // suspends and libjpeg's makes up an end marker (a file refused as damaged either way).
      if (outcome.data_ends_early || outcome.status == DecodeStatus::too_large) continue;
      const cv::Mat expected = opencv_decode(damaged, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
      EXPECT_EQ(outcome.status == DecodeStatus::decoded, !expected.empty()) << "trial " << trial << " " << outcome.error;
      ++compared;
      if (!expected.empty()) {
        EXPECT_TRUE(same_pixels(decoded, expected)) << "trial " << trial;
        ++both_decoded;
      }
    }
    EXPECT_GT(compared, 100);
    (c.file[0] == 0x89 ? png_decoded_by_both : jpeg_decoded_by_both) += both_decoded;
  }
  // Not only refusals were compared: damaged palettes and sizes still decode, alike.
  EXPECT_GT(jpeg_decoded_by_both, 60);
  EXPECT_GT(png_decoded_by_both, 5);
}

// A JPEG frame header and a PNG IHDR declaring 60000 x 60000 in a file of a few hundred bytes:
// refused from the header, the destination never asked for.
TEST(HostileFiles, HugeDeclaredSizeIsRefusedBeforeAllocation) {
  Bytes jpeg = plumo_test::make_jpeg(plumo_test::photo_like(8, 8, 3, 1), {});
  for (std::size_t at = 2; at + 9 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xff && jpeg[at + 1] == 0xc0) {  // SOF0: length, precision, height, width
      jpeg[at + 5] = 0xea, jpeg[at + 6] = 0x60, jpeg[at + 7] = 0xea, jpeg[at + 8] = 0x60;
      break;
    }
  }
  Bytes png = plumo_test::make_png(8, 8, {PNG_COLOR_TYPE_RGB, 8, true, false}, 1);
  png[16] = 0, png[17] = 0, png[18] = 0xea, png[19] = 0x60;  // width
  png[20] = 0, png[21] = 0, png[22] = 0xea, png[23] = 0x60;  // height
  const uLong crc = crc32(crc32(0, nullptr, 0), png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  for (const Bytes* file : {&jpeg, &png}) {
    bool asked = false;
    const DecodeOutcome outcome = plumo::decode_photograph(
        file->data(), file->size(), DecodedChannels::colour, 50'000'000, [&](const plumo::ImageShape&) {
          asked = true;
          return plumo::PixelDestination{};
        });
    EXPECT_EQ(outcome.status, DecodeStatus::too_large) << outcome.error;
    EXPECT_EQ(outcome.shape.width, 60000);
    EXPECT_EQ(outcome.shape.height, 60000);
    EXPECT_FALSE(asked);
  }
}

TEST(HostileFiles, DeclinedDestinationDecodesNothing) {
  const Bytes file = plumo_test::make_png(8, 8, {PNG_COLOR_TYPE_RGB, 8, false, false}, 1);
  const DecodeOutcome outcome = plumo::decode_photograph(file.data(), file.size(), DecodedChannels::colour, no_limit,
                                                         [](const plumo::ImageShape&) { return plumo::PixelDestination{}; });
  EXPECT_EQ(outcome.status, DecodeStatus::declined);
}

TEST(HostileFiles, LibraryMessagesAreKeptNotPrinted) {
  // A PNG whose image data fails its checksum: libpng's error comes back as text.
  Bytes png = plumo_test::make_png(8, 8, {PNG_COLOR_TYPE_RGB, 8, false, false}, 1);
  png[png.size() - 20] ^= 0x55;
  cv::Mat decoded;
  testing::internal::CaptureStderr();
  DecodeOutcome outcome = direct_decode(png, DecodedChannels::colour, decoded);
  EXPECT_EQ(outcome.status, DecodeStatus::unreadable);
  EXPECT_FALSE(outcome.error.empty());
  // A JPEG with junk between its markers: libjpeg's warning comes back as text.
  Bytes jpeg = plumo_test::make_jpeg(plumo_test::photo_like(8, 8, 3, 1), {});
  const std::size_t after_app0 = 4 + (std::size_t(jpeg[4]) << 8 | jpeg[5]);
  ASSERT_EQ(jpeg[after_app0], 0xff);
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(after_app0), {0x00, 0x01, 0x02});
  outcome = direct_decode(jpeg, DecodedChannels::colour, decoded);
  EXPECT_EQ(outcome.status, DecodeStatus::decoded);
  ASSERT_FALSE(outcome.warnings.empty());
  EXPECT_NE(outcome.warnings.front().find("extraneous bytes"), std::string::npos) << outcome.warnings.front();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
