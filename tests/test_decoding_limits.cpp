// SPDX-License-Identifier: Apache-2.0
// The photograph decoded under limits: files of a few hundred bytes declaring huge images are
// refused from their headers before any pixel is allocated, a photograph up to the pixel limit
// is read, and a decoder that crashes or never ends costs the photograph, never the run. The
// input is read once: a file swapped at its path while it decodes changes nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "photo_file/declared_size.hpp"
#include "photo_file/decoding_process.hpp"
#include "photo_file/photo_format.hpp"
#include "program/run.hpp"
#include "test_support.hpp"

namespace {

using plumo_test::TempDir;

// AddressSanitizer reserves terabytes of address space for its shadow and turns a crash into
// an abort: a run under an address-space limit cannot start, and SIGSEGV reads as SIGABRT.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }

std::string zeros_deflated(size_t count) {
  const std::string zeros(count, '\0');
  uLongf size = compressBound(static_cast<uLong>(count));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(zeros.data()),
            static_cast<uLong>(count), 9);
  packed.resize(size);
  return packed;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  return be32(static_cast<uint32_t>(data.size())) + typed +
         be32(static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(typed.data()),
                                            static_cast<uInt>(typed.size()))));
}

// A zlib stream of zeros for rows that would take gigabytes: every decoder of it is a bomb.
std::string png_bomb(uint32_t side, int depth, int colour_type) {
  const std::string header = be32(side) + be32(side) + std::string{static_cast<char>(depth),
                             static_cast<char>(colour_type), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
         png_chunk("IDAT", zeros_deflated(1 << 22)) + png_chunk("IEND", "");
}

std::string tiff_deflate_strip(uint32_t side) {
  const std::string strip = zeros_deflated(1 << 20);
  const uint32_t entries = 9;
  const uint32_t data_at = 8 + 2 + 12 * entries + 4;
  const auto entry = [](uint32_t tag, uint32_t type, uint32_t value) {
    return le16(tag) + le16(type) + le32(1) + (type == 3 ? le16(value) + le16(0) : le32(value));
  };
  return std::string("II*\0", 4) + le32(8) + le16(entries) + entry(256, 4, side) + entry(257, 4, side) +
         entry(258, 3, 8) + entry(259, 3, 8) + entry(262, 3, 1) + entry(273, 4, data_at) + entry(277, 3, 1) +
         entry(278, 4, side) + entry(279, 4, static_cast<uint32_t>(strip.size())) + le32(0) + strip;
}

std::string webp_lossless(uint32_t side, bool alpha) {
  const uint32_t bits = (side - 1) | (side - 1) << 14 | (alpha ? 1u : 0u) << 28;
  const std::string payload = std::string("\x2f") + le32(bits) + std::string(64, '\0');
  const std::string chunk = "VP8L" + le32(static_cast<uint32_t>(payload.size())) + payload;
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

std::string bmp_rle8(uint32_t side) {
  const std::string palette(256 * 4, '\x40');
  const std::string data = std::string("\x00\x01", 2);  // end of the bitmap at once
  const uint32_t offset = 14 + 40 + static_cast<uint32_t>(palette.size());
  return "BM" + le32(offset + static_cast<uint32_t>(data.size())) + le32(0) + le32(offset) + le32(40) +
         le32(side) + le32(side) + le16(1) + le16(8) + le32(1) + le32(static_cast<uint32_t>(data.size())) +
         le32(2835) + le32(2835) + le32(256) + le32(0) + palette + data;
}

std::string jpeg2000_codestream(uint32_t side) {
  std::string siz = std::string("\xff\x4f\xff\x51", 4) + std::string("\x00\x2f\x00\x00", 4) + be32(side) +
                    be32(side) + be32(0) + be32(0) + be32(side) + be32(side) + be32(0) + be32(0) +
                    std::string("\x00\x03", 2);
  for (int c = 0; c < 3; ++c) siz += std::string("\x07\x01\x01", 3);
  return siz + std::string("\xff\xd9", 2);
}

std::string openexr_zip(uint32_t side) {
  const auto attribute = [](const std::string& name, const std::string& type, const std::string& value) {
    return name + '\0' + type + '\0' + le32(static_cast<uint32_t>(value.size())) + value;
  };
  const std::string window = le32(0) + le32(0) + le32(side - 1) + le32(side - 1);
  return std::string("\x76\x2f\x31\x01\x02\x00\x00\x00", 8) + attribute("compression", "compression", "\x03") +
         attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window) + '\0' +
         std::string(1024, '\0');
}

std::string radiance_rle(uint32_t side) {
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(side) + " +X " + std::to_string(side) +
         "\n" + std::string(4096, '\x02');
}

std::string pbm_p4(uint32_t side) { return "P4\n" + std::to_string(side) + " " + std::to_string(side) + "\n" + std::string(4096, '\0'); }

std::string sun_raster(uint32_t side) {
  return std::string("\x59\xa6\x6a\x95", 4) + be32(side) + be32(side) + be32(24) + be32(side * 3 * side) + be32(1) +
         be32(0) + be32(0) + std::string(4096, '\0');
}

struct HostileFile {
  const char* name;
  std::string bytes;
  const char* extension;
  uint64_t width, height;
  bool within_pixel_limit;  // then refused only where the memory for its run is missing
};

void PrintTo(const HostileFile& c, std::ostream* os) { *os << c.name; }

std::vector<HostileFile> hostile_files() {
  return {
      {"PngRgb8ZerosDeclaring32768", png_bomb(32768, 8, 2), ".png", 32768, 32768, false},
      {"PngRgba16Declaring16384", png_bomb(16384, 16, 6), ".png", 16384, 16384, true},
      {"TiffDeflateStripDeclaring32768", tiff_deflate_strip(32768), ".tif", 32768, 32768, false},
      {"WebPLosslessDeclaring16383", webp_lossless(16383, false), ".webp", 16383, 16383, true},
      {"WebPLosslessWithAlphaDeclaring16383", webp_lossless(16383, true), ".webp", 16383, 16383, true},
      {"BmpRle8Declaring18900", bmp_rle8(18900), ".bmp", 18900, 18900, false},
      {"Jpeg2000Declaring16384", jpeg2000_codestream(16384), ".j2k", 16384, 16384, true},
      {"OpenExrZipDeclaring16384", openexr_zip(16384), ".exr", 16384, 16384, true},
      {"RadianceRleDeclaring16384", radiance_rle(16384), ".hdr", 16384, 16384, true},
      {"PbmP4Declaring32768", pbm_p4(32768), ".pbm", 32768, 32768, false},
      {"SunRasterDeclaring32768", sun_raster(32768), ".ras", 32768, 32768, false},
  };
}

class HostileDeclaredSize : public ::testing::TestWithParam<HostileFile> {};

// Each header says what its decoder will read: the refusal rests on the size it declares.
TEST_P(HostileDeclaredSize, HeaderGivesTheDeclaredSize) {
  const HostileFile& c = GetParam();
  const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
  const plumo::PhotoFormat format = plumo::photo_format_of(bytes, c.bytes.size());
  ASSERT_TRUE(plumo::photo_format_is_read(format));
  const plumo::DeclaredSize declared = plumo::declared_size_of(bytes, c.bytes.size(), format);
  EXPECT_EQ(declared.width, c.width);
  EXPECT_EQ(declared.height, c.height);
}

// Refused in little time and memory, leaving nothing. The run is given 3 GiB of address space,
// as a server would give it: the files within the pixel limit are photographs that large as
// far as their headers tell, and their runs would need more.
TEST_P(HostileDeclaredSize, IsRefusedAtOnceInLittleMemory) {
  const HostileFile& c = GetParam();
  if (address_sanitizer && c.within_pixel_limit) {
    GTEST_SKIP() << "under AddressSanitizer no run can start with 3 GiB of address space";
  }
  TempDir dir;
  const std::string input = std::string("in") + c.extension;
  plumo_test::write_file(dir.file(input), c.bytes);
  const std::string address_space = address_sanitizer ? "--as=unlimited" : "--as=3221225472";
  const auto start = std::chrono::steady_clock::now();
  const plumo_test::RunResult r = plumo_test::run_plumo(
      {address_space, "--", "timeout", "-k", "5", "60", PLUMO_BINARY, "-i", input, "-o", "out.png"},
      dir.path(), "prlimit");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r.signalled) << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "cannot read input!\n");
  const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height) + " pixels";
  const std::string reason = c.within_pixel_limit
                                 ? "the photograph needs more memory than this process may use: about "
                                 : "the photograph is too large: " + size + " (the limit is 268435456)";
  EXPECT_EQ(r.err.rfind("plumo: " + input + ": " + reason, 0), 0u) << r.err;
  if (c.within_pixel_limit) {
    EXPECT_NE(r.err.find(size), std::string::npos) << r.err;
  }
  // A refusal from the header takes a start of the program (tens of milliseconds on a quiet
  // machine); decoding any of these would take minutes. The bound leaves room for a loaded one.
  EXPECT_LT(seconds, 10.0);
  struct rusage usage;
  ::getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "kilobytes at the peak";
  std::printf("%s: refused in %.3f s, %.1f MB at the peak\n", c.name, seconds, usage.ru_maxrss / 1024.0);
  std::vector<std::string> names;
  for (const auto& entry : plumo_test::fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{input});
}

INSTANTIATE_TEST_SUITE_P(Table, HostileDeclaredSize, ::testing::ValuesIn(hostile_files()),
                         [](const ::testing::TestParamInfo<HostileFile>& info) { return info.param.name; });

// ------------------------------------------------------------------ through the library

cv::Mat textured(int rows, int cols) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::randu(image, 0, 255);
  return image;
}

struct Notices {
  std::vector<std::string> lines;
  plumo::NoticeSink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  std::string all() const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
};

plumo::RunRequest request_for(const std::string& input, const std::string& output) {
  plumo::RunRequest request;
  request.input_path = input;
  request.output_path = output;
  request.less_blurry = true;
  request.print_progress = false;
  return request;
}

// The limit is the largest pixel count read: a photograph of exactly that many is enhanced, one
// pixel more is refused before it is decoded.
TEST(PixelLimit, PhotographAtTheLimitIsReadAndOnePixelMoreIsNot) {
  TempDir dir;
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), textured(80, 96)));
  plumo::RunRequest request = request_for(dir.file("in.png"), dir.file("out.png"));
  request.max_pixels = 80 * 96;
  Notices at_limit;
  ASSERT_NO_THROW(plumo::run_enhancement(request, at_limit.sink())) << at_limit.all();
  EXPECT_EQ(cv::imread(dir.file("out.png")).size(), cv::Size(96, 80));

  request.max_pixels = 80 * 96 - 1;
  request.output_path = dir.file("refused.png");
  Notices over;
  EXPECT_THROW(plumo::run_enhancement(request, over.sink()), plumo::RunFailure);
  ASSERT_EQ(over.lines.size(), 1u) << over.all();
  EXPECT_EQ(over.lines[0], "plumo: " + dir.file("in.png") +
                               ": the photograph is too large: 96 x 80 pixels (the limit is 7679)");
  EXPECT_FALSE(plumo_test::fs::exists(dir.file("refused.png")));
}

// A decoder that faults, from the faulty decoding program, while this process runs threads.
struct DecoderFault {
  const char* fault;
  const char* reason;  // what the reason line says in its brackets
};

void PrintTo(const DecoderFault& c, std::ostream* os) { *os << c.fault; }

class FaultyDecoder : public ::testing::TestWithParam<DecoderFault> {
 protected:
  void SetUp() override { plumo::use_decoder_program(PLUMO_FAULTY_DECODER); }
  void TearDown() override {
    plumo::use_decoder_program("");
    ::unsetenv("PLUMO_TEST_DECODER_FAULT");
  }
};

TEST_P(FaultyDecoder, CostsThePhotographNotTheRun) {
  TempDir dir;
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), textured(40, 48)));
  plumo_test::write_file(dir.file("out.png"), "precious");
  ::setenv("PLUMO_TEST_DECODER_FAULT", GetParam().fault, 1);
  Notices notices;
  try {
    plumo::run_enhancement(request_for(dir.file("in.png"), dir.file("out.png")), notices.sink());
    ADD_FAILURE() << "a faulty decoder gave a photograph";
  } catch (const plumo::RunFailure& failure) {
    EXPECT_EQ(failure.message(), "cannot read input!");
  }
  ASSERT_FALSE(notices.lines.empty());
  std::string reason = GetParam().reason;
  if (address_sanitizer && reason == "it ended on SIGSEGV") reason = "it ended on SIGABRT";
  EXPECT_EQ(notices.lines.back(), "plumo: " + dir.file("in.png") +
                                      ": the photograph could not be decoded within its limits (" + reason + ")");
  EXPECT_EQ(plumo_test::read_file(dir.file("out.png")), "precious");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyDecoder,
                         ::testing::Values(DecoderFault{"abort", "it ended on SIGABRT"},
                                           DecoderFault{"segv", "it ended on SIGSEGV"},
                                           DecoderFault{"loop", "its 3 seconds of processor time ran out"},
                                           DecoderFault{"sleep", "it took longer than 9 seconds"},
                                           DecoderFault{"metadata_past_end", "its result is inconsistent"},
                                           DecoderFault{"metadata_size_wraps", "its result is inconsistent"}),
                         [](const ::testing::TestParamInfo<DecoderFault>& info) {
                           return std::string(info.param.fault);
                         });

// ------------------------------------------------------------------ read once

// The photograph with a comment segment that names it, as a JPEG.
std::string jpeg_named(const std::string& comment, const cv::Mat& pixels) {
  std::vector<unsigned char> encoded;
  EXPECT_TRUE(cv::imencode(".jpg", pixels, encoded));
  std::string jpeg(encoded.begin(), encoded.end());
  const std::string segment = std::string("\xff\xfe", 2) + static_cast<char>((comment.size() + 2) >> 8) +
                              static_cast<char>((comment.size() + 2) & 0xff) + comment;
  return jpeg.insert(2, segment);
}

// While the photograph decodes, its path is taken by another file (a link to another
// photograph, or a FIFO that nobody writes): the run goes on with the file it read, its
// metadata included, and never opens the path again.
class SwappedWhileDecoding : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    plumo::use_decoder_program("");
    ::unsetenv("PLUMO_TEST_DECODER_FAULT");
    ::unsetenv("PLUMO_TEST_SWAP_PATH");
    ::unsetenv("PLUMO_TEST_SWAP_WITH");
  }
};

TEST_P(SwappedWhileDecoding, RunKeepsTheFileItRead) {
  const bool fifo = GetParam();
  TempDir dir;
  plumo_test::write_file(dir.file("in.jpg"), jpeg_named("the-photograph-read", textured(40, 48)));
  plumo_test::write_file(dir.file("other.jpg"), jpeg_named("another-photograph", textured(40, 48)));
  if (fifo) {
    ASSERT_EQ(::mkfifo(dir.file("swap").c_str(), 0600), 0);
  } else {
    ASSERT_EQ(::symlink(dir.file("other.jpg").c_str(), dir.file("swap").c_str()), 0);
  }
  plumo::use_decoder_program(PLUMO_FAULTY_DECODER);
  ::setenv("PLUMO_TEST_DECODER_FAULT", "swap", 1);
  ::setenv("PLUMO_TEST_SWAP_PATH", dir.file("in.jpg").c_str(), 1);
  ::setenv("PLUMO_TEST_SWAP_WITH", dir.file("swap").c_str(), 1);
  Notices notices;
  ASSERT_NO_THROW(plumo::run_enhancement(request_for(dir.file("in.jpg"), dir.file("out.jpg")), notices.sink()))
      << notices.all();
  struct stat swapped;
  ASSERT_EQ(::lstat(dir.file("in.jpg").c_str(), &swapped), 0);
  EXPECT_TRUE(fifo ? S_ISFIFO(swapped.st_mode) : S_ISLNK(swapped.st_mode)) << "the decoder did not swap";
  const std::string output = plumo_test::read_file(dir.file("out.jpg"));
  EXPECT_NE(output.find("the-photograph-read"), std::string::npos) << "the comment of the photograph read is lost";
  EXPECT_EQ(output.find("another-photograph"), std::string::npos) << "another file's metadata came in";
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedWhileDecoding, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ForAFifo" : "ForALinkToAnotherPhotograph");
                         });

// OpenCV's decoders of some formats read a copy of the file that they write first. The copy
// goes to a folder of the decoder's own (mode 0700, in $TMPDIR), never to the shared /tmp, and
// the folder goes with the decoder, even when the decoder crashes with the copy in it.
class DecoderCopyFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr) saved_ = tmpdir;
    had_ = tmpdir != nullptr;
    plumo_test::fs::create_directory(dir_.file("tmp"));
    ::setenv("TMPDIR", dir_.file("tmp").c_str(), 1);
  }
  void TearDown() override {
    plumo::use_decoder_program("");
    ::unsetenv("PLUMO_TEST_DECODER_FAULT");
    had_ ? ::setenv("TMPDIR", saved_.c_str(), 1) : ::unsetenv("TMPDIR");
  }
  std::vector<std::string> left_in_tmpdir() const {
    std::vector<std::string> names;
    for (const auto& entry : plumo_test::fs::directory_iterator(dir_.file("tmp"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  TempDir dir_;

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(DecoderCopyFolder, HoldsOpenCVsCopyOfAFileOnlyFormatAndGoesWithTheDecoder) {
  ASSERT_TRUE(cv::imwrite(dir_.file("in.ras"), textured(40, 48)));
  plumo::use_decoder_program(PLUMO_FAULTY_DECODER);
  ::setenv("PLUMO_TEST_DECODER_FAULT", "copy_and_abort", 1);
  Notices notices;
  EXPECT_THROW(plumo::run_enhancement(request_for(dir_.file("in.ras"), dir_.file("out.png")), notices.sink()),
               plumo::RunFailure);
  ASSERT_FALSE(notices.lines.empty());
  // The decoder found the folder (else it ends with its own status, not on SIGABRT).
  EXPECT_EQ(notices.lines.back(), "plumo: " + dir_.file("in.ras") +
                                      ": the photograph could not be decoded within its limits (it ended on SIGABRT)");
  EXPECT_TRUE(left_in_tmpdir().empty()) << left_in_tmpdir().front();

  // The real decoder, through OpenCV's copy: the photograph is read, nothing is left.
  plumo::use_decoder_program("");
  ::unsetenv("PLUMO_TEST_DECODER_FAULT");
  plumo::run_enhancement(request_for(dir_.file("in.ras"), dir_.file("out.png")), notices.sink());
  EXPECT_EQ(cv::imread(dir_.file("out.png")).size(), cv::Size(48, 40));
  EXPECT_TRUE(left_in_tmpdir().empty()) << left_in_tmpdir().front();
}

// Where no folder can be made, a format decoded from a copy is refused with why, and one read
// from memory (TIFF) is decoded as before.
TEST_F(DecoderCopyFolder, ThatCannotBeMadeRefusesOnlyTheFormatsThatNeedACopy) {
  ASSERT_TRUE(cv::imwrite(dir_.file("in.ras"), textured(40, 48)));
  ASSERT_TRUE(cv::imwrite(dir_.file("in.tif"), textured(40, 48)));
  ::setenv("TMPDIR", dir_.file("missing").c_str(), 1);
  Notices notices;
  EXPECT_THROW(plumo::run_enhancement(request_for(dir_.file("in.ras"), dir_.file("out.png")), notices.sink()),
               plumo::RunFailure);
  ASSERT_FALSE(notices.lines.empty());
  EXPECT_EQ(notices.lines.back(), "plumo: " + dir_.file("in.ras") +
                                      ": the photograph could not be decoded within its limits (no folder of its own "
                                      "could be made in " + dir_.file("missing") + ": No such file or directory)");
  plumo::run_enhancement(request_for(dir_.file("in.tif"), dir_.file("out.png")), notices.sink());
  EXPECT_EQ(cv::imread(dir_.file("out.png")).size(), cv::Size(48, 40));
}

// A float PFM keeps 12 bytes a pixel, well over the decoder's result: the file-size limit that
// bounds the result once refused OpenCV's copy of the file, and the run ended on SIGXFSZ.
TEST_F(DecoderCopyFolder, RegressionFloatPhotographLargerThanItsResultIsDecoded) {
  cv::Mat noise(512, 512, CV_32FC3);
  cv::randu(noise, 0.0f, 1.0f);
  ASSERT_TRUE(cv::imwrite(dir_.file("in.pfm"), noise));
  ASSERT_GT(plumo_test::fs::file_size(dir_.file("in.pfm")), std::uintmax_t(3) << 20);
  Notices notices;
  plumo::run_enhancement(request_for(dir_.file("in.pfm"), dir_.file("out.png")), notices.sink());
  EXPECT_EQ(cv::imread(dir_.file("out.png")).size(), cv::Size(512, 512));
  EXPECT_TRUE(left_in_tmpdir().empty()) << left_in_tmpdir().front();
}

}  // namespace

namespace {

// OpenCV's codecs read their settings from the environment as they load, and abort on one that
// does not parse: the run loads them only where a format needs them, with the settings made safe.
TEST(OpenCvSettings, MalformedPixelLimitInTheEnvironmentEndsNothing) {
  TempDir dir;
  ASSERT_TRUE(cv::imwrite(dir.file("in.tif"), textured(40, 48)));
  for (const char* output : {"out.png", "out.webp"}) {
    const plumo_test::RunResult r = plumo_test::run_plumo(
        {"OPENCV_IO_MAX_IMAGE_PIXELS=abc", "OPENCV_IO_MAX_IMAGE_WIDTH=-1", PLUMO_BINARY, "-s", "-i", "in.tif", "-o",
         output},
        dir.path(), "env");
    EXPECT_FALSE(r.signalled) << output << r.err;
    EXPECT_EQ(r.status, 0) << output << r.out << r.err;
    EXPECT_TRUE(plumo_test::fs::exists(dir.file(output))) << output;
  }
}

}  // namespace
