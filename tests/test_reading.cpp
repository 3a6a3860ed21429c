// SPDX-License-Identifier: Apache-2.0
// Reading the photograph: only photograph formats, told from the file's own signature as the
// image reader tells it; a JPEG whose data ends early refused through libjpeg before any pixel
// is decoded (cut files, and small files declaring huge images); each decoder warning printed
// once; a second decode for the alpha channel only where the file may hold one.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "photo_file/alpha_channel.hpp"
#include "photo_file/metadata/photo_metadata.hpp"
#include "photo_file/photo_format.hpp"
#include "test_support.hpp"

namespace {

namespace fs = plumo_test::fs;
using plumo::PhotoFormat;
using plumo_test::RunResult;
using plumo_test::TempDir;

const std::string kCannotRead = "cannot read input!";
const std::string kDamaged = "plumo: the photograph is damaged: its JPEG data ends early";
const std::string kDicom = "plumo: not a photograph format plumo reads: DICOM";

// ---------------------------------------------------------------- files the tests build

cv::Mat textured(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(41);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
  return image;
}

std::string encode(const std::string& extension, const cv::Mat& image,
                   const std::vector<int>& parameters = {}) {
  std::vector<unsigned char> bytes;
  if (!cv::imencode(extension, image, bytes, parameters)) std::abort();
  return std::string(bytes.begin(), bytes.end());
}

std::string little_endian(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

std::string big_endian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A small DICOM file (explicit little-endian): 128-byte preamble, "DICM", the file meta group,
// a 4 x 4 8-bit grey image.
std::string dicom_file() {
  std::string data;
  const auto element = [&](uint16_t group, uint16_t tag, const char* vr, const std::string& value) {
    data += little_endian(group, 2) + little_endian(tag, 2) + vr;
    const bool long_form = std::strcmp(vr, "OB") == 0 || std::strcmp(vr, "OW") == 0;
    data += long_form ? std::string(2, '\0') + little_endian(uint32_t(value.size()), 4)
                      : little_endian(uint32_t(value.size()), 2);
    data += value;
  };
  element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
  element(0x0002, 0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26));
  element(0x0002, 0x0003, "UI", std::string("1.2.3.4\0", 8));
  element(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1\0", 20));
  const std::string meta = data;
  data.clear();
  element(0x0002, 0x0000, "UL", little_endian(uint32_t(meta.size()), 4));
  const std::string meta_length = data;
  data.clear();
  element(0x0028, 0x0002, "US", little_endian(1, 2));
  element(0x0028, 0x0004, "CS", "MONOCHROME2 ");
  element(0x0028, 0x0010, "US", little_endian(4, 2));
  element(0x0028, 0x0011, "US", little_endian(4, 2));
  element(0x0028, 0x0100, "US", little_endian(8, 2));
  element(0x0028, 0x0101, "US", little_endian(8, 2));
  element(0x0028, 0x0102, "US", little_endian(7, 2));
  element(0x0028, 0x0103, "US", little_endian(0, 2));
  element(0x7fe0, 0x0010, "OB", std::string(16, '\x40'));
  return std::string(128, '\0') + "DICM" + meta_length + meta + data;
}

// `bytes` with "DICM" written at byte 128.
std::string with_dicm_at_128(std::string bytes) {
  if (bytes.size() < 132) bytes.resize(132, '\0');
  bytes.replace(128, 4, "DICM");
  return bytes;
}

// A valid JPEG whose comment segment, right after the start marker, puts "DICM" at byte 128.
std::string jpeg_with_dicm_at_128() {
  const std::string jpeg = encode(".jpg", textured(64, 48));
  const std::string comment = std::string(122, 'x') + "DICM" + "tail";
  return jpeg.substr(0, 2) + "\xff\xfe" + std::string{char(0), char(comment.size() + 2)} + comment +
         jpeg.substr(2);
}

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  return big_endian(uint32_t(data.size())) + typed +
         big_endian(::crc32(0L, reinterpret_cast<const unsigned char*>(typed.data()), typed.size()));
}

// A chunk inserted right after the header chunk of a PNG.
std::string png_with_chunk(const std::string& png, const std::string& chunk) {
  return png.substr(0, 33) + chunk + png.substr(33);
}

// A valid PNG whose text chunk, right after the header, puts "DICM" at byte 128.
std::string png_with_dicm_at_128() {
  const std::string text = std::string("Comment\0", 8) + std::string(79, 'x') + "DICM" + "tail";
  return png_with_chunk(encode(".png", textured(64, 48)), png_chunk("tEXt", text));
}

// Where the first scan's entropy-coded data begins, and where the last scan's begins.
size_t scan_data_start(const std::string& jpeg, bool last_scan) {
  size_t found = std::string::npos;
  for (size_t at = 2; at + 3 < jpeg.size(); ++at) {
    if (static_cast<unsigned char>(jpeg[at]) != 0xff || static_cast<unsigned char>(jpeg[at + 1]) != 0xda) continue;
    const size_t length = static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
    found = at + 2 + length;
    if (!last_scan) break;
  }
  if (found == std::string::npos) std::abort();
  return found;
}

// The JPEG cut `fraction` of the way through its (first, or last) scan's data, which ends
// with the end marker.
std::string cut_in_scan(const std::string& jpeg, double fraction, bool last_scan = false) {
  const size_t start = scan_data_start(jpeg, last_scan);
  const size_t end = jpeg.size() - 2;
  return jpeg.substr(0, start + static_cast<size_t>((end - start) * fraction));
}

// A JPEG of `width` x `height` pixels whose frame header declares 32768 x 32768: all its
// scans end long before the declared pixels do.
// A 16 x 16 JPEG whose frame header declares 16384 x 16384 pixels: the largest image plumo reads.
std::string jpeg_declaring_16384(bool progressive) {
  std::string jpeg = encode(".jpg", textured(16, 16), {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
  for (size_t at = 2; at + 8 < jpeg.size(); ++at) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (static_cast<unsigned char>(jpeg[at]) == 0xff && (marker == 0xc0 || marker == 0xc2)) {
      jpeg.replace(at + 5, 4, "\x40\x00\x40\x00", 4);  // height, then width
      return jpeg;
    }
  }
  std::abort();
}

// ---------------------------------------------------------------- the signature

struct SignatureCase {
  const char* name;
  std::string bytes;
  PhotoFormat format;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class Signature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(Signature, NamesTheFormatThatTheImageReaderChooses) {
  const SignatureCase& c = GetParam();
  EXPECT_EQ(plumo::photo_format_of(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
            c.format)
      << plumo::photo_format_name(c.format);
}

std::string padded(const std::string& start) { return start + std::string(200, '\0'); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Signature,
    ::testing::Values(
        SignatureCase{"Jpeg", padded("\xff\xd8\xff\xe0"), PhotoFormat::jpeg},
        SignatureCase{"Png", padded("\x89PNG\r\n\x1a\n"), PhotoFormat::png},
        SignatureCase{"PngSignatureCutShort", "\x89PNG\r\n\x1a", PhotoFormat::unknown},
        SignatureCase{"TiffLittleEndian", padded(std::string("II*\0", 4)), PhotoFormat::tiff},
        SignatureCase{"BigTiffBigEndian", padded(std::string("MM\0+", 4)), PhotoFormat::tiff},
        SignatureCase{"Bmp", padded("BM"), PhotoFormat::bmp},
        SignatureCase{"Ppm", padded("P6\n"), PhotoFormat::pnm},
        SignatureCase{"PamWithTab", padded("P7\t"), PhotoFormat::pnm},
        SignatureCase{"Pfm", padded("Pf\r"), PhotoFormat::pnm},
        // The reader wants white space after the magic number: otherwise no decoder takes it.
        SignatureCase{"PpmMagicWithoutSpace", padded("P6x"), PhotoFormat::unknown},
        SignatureCase{"PnmMagicOutOfRange", padded("P8\n"), PhotoFormat::unknown},
        SignatureCase{"Radiance", padded("#?RADIANCE\n"), PhotoFormat::radiance_hdr},
        SignatureCase{"RadianceShort", padded("#?RA"), PhotoFormat::unknown},
        SignatureCase{"SunRaster", padded("\x59\xa6\x6a\x95"), PhotoFormat::sun_raster},
        SignatureCase{"WebP", padded(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), PhotoFormat::webp},
        SignatureCase{"Jpeg2000Codestream", padded("\xff\x4f\xff\x51"), PhotoFormat::jpeg2000},
        SignatureCase{"Jpeg2000File", padded(std::string("\0\0\0\x0cjP  \r\n\x87\n", 12)), PhotoFormat::jpeg2000},
        SignatureCase{"OpenExr", padded("\x76\x2f\x31\x01"), PhotoFormat::openexr},
        SignatureCase{"Dicom132Bytes", with_dicm_at_128(""), PhotoFormat::dicom},
        SignatureCase{"DicomMarkerCutShort", with_dicm_at_128("").substr(0, 131), PhotoFormat::unknown},
        SignatureCase{"Empty", "", PhotoFormat::unknown},
        SignatureCase{"Text", padded("just some words"), PhotoFormat::unknown},
        // "DICM" at byte 128: the decoders tried before the DICOM one keep their files, the
        // others lose them to it.
        SignatureCase{"JpegWithDicm", with_dicm_at_128(padded("\xff\xd8\xff\xe0")), PhotoFormat::jpeg},
        SignatureCase{"PngWithDicm", with_dicm_at_128(padded("\x89PNG\r\n\x1a\n")), PhotoFormat::png},
        SignatureCase{"TiffWithDicm", with_dicm_at_128(padded(std::string("II*\0", 4))), PhotoFormat::tiff},
        SignatureCase{"PpmWithDicm", with_dicm_at_128(padded("P6 ")), PhotoFormat::pnm},
        SignatureCase{"PpmWithoutSpaceWithDicm", with_dicm_at_128(padded("P6x")), PhotoFormat::dicom},
        SignatureCase{"WebPWithDicm", with_dicm_at_128(padded(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16))),
                      PhotoFormat::dicom},
        SignatureCase{"Jpeg2000WithDicm", with_dicm_at_128(padded("\xff\x4f\xff\x51")), PhotoFormat::dicom},
        SignatureCase{"OpenExrWithDicm", with_dicm_at_128(padded("\x76\x2f\x31\x01")), PhotoFormat::dicom}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

// The signature table above agrees with the installed reader: files of the formats tried
// before DICOM keep their decoder with "DICM" at byte 128, and encoded files of every format
// plumo reads are told apart.
TEST(Signature, AgreesWithTheInstalledReaderOnRealFiles) {
  const cv::Mat photo = textured(40, 32);
  cv::Mat floating;
  photo.convertTo(floating, CV_32F, 1.0 / 255);
  const struct {
    const char* extension;
    bool floating;
    PhotoFormat format;
  } files[] = {{".jpg", false, PhotoFormat::jpeg},     {".png", false, PhotoFormat::png},
               {".tif", false, PhotoFormat::tiff},     {".webp", false, PhotoFormat::webp},
               {".bmp", false, PhotoFormat::bmp},      {".ppm", false, PhotoFormat::pnm},
               {".pam", false, PhotoFormat::pnm},      {".pfm", true, PhotoFormat::pnm},
               {".jp2", false, PhotoFormat::jpeg2000}, {".exr", true, PhotoFormat::openexr},
               {".hdr", true, PhotoFormat::radiance_hdr}, {".ras", false, PhotoFormat::sun_raster}};
  for (const auto& f : files) {
    if (!cv::haveImageWriter(f.extension)) continue;
    SCOPED_TRACE(f.extension);
    const std::string bytes = encode(f.extension, f.floating ? floating : photo);
    EXPECT_EQ(plumo::photo_format_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              f.format);
    EXPECT_FALSE(cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR).empty());
  }
  for (const std::string& bytes : {jpeg_with_dicm_at_128(), png_with_dicm_at_128()}) {
    const cv::Mat decoded = cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), cv::Size(64, 48)) << "the reader gave this file to another decoder";
  }
}

// ---------------------------------------------------------------- through the program

struct ReadCase {
  std::string name;
  std::string bytes;         // of the input file, in.<extension>
  const char* extension;
  bool enhanced;             // exit 0 with an output; else exit 1 leaving the old output
  std::string stderr_line;   // when set: standard error has one line that begins so
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The lines of `text` that begin with `start`.
int count_lines(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  int count = 0;
  for (std::string l; std::getline(in, l);) count += l.compare(0, start.size(), start) == 0;
  return count;
}

// Runs the binary under a time limit (a hang shows as status 124).
RunResult run_limited(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> words{"-k", "5", "60", PLUMO_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return plumo_test::run_plumo(words, cwd, "timeout");
}

long largest_child_kilobytes() {
  struct rusage usage;
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

class Reading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reading, EnhancesOrRefusesTheInputCleanly) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string input = std::string("in") + c.extension;
  plumo_test::write_file(dir.file(input), c.bytes);
  plumo_test::write_file(dir.file("out.png"), "precious");

  const RunResult r = run_limited({"-s", "-i", input, "-o", "out.png"}, dir.path());
  const std::string both = "stdout:\n" + r.out + "stderr:\n" + r.err;
  ASSERT_FALSE(r.signalled) << both;
  ASSERT_NE(r.status, 124) << "hang\n" << both;
  for (const char* crash : {"Sanitizer", "runtime error:", "terminate called"}) {
    EXPECT_EQ(r.err.find(crash), std::string::npos) << both;
  }
  if (c.enhanced) {
    ASSERT_EQ(r.status, 0) << both;
    EXPECT_FALSE(cv::imread(dir.file("out.png")).empty());
  } else {
    EXPECT_EQ(r.status, 1) << both;
    EXPECT_EQ(r.out, kCannotRead + "\n") << "refused before any work, with the one message\n" << both;
    EXPECT_EQ(plumo_test::read_file(dir.file("out.png")), "precious");
  }
  if (!c.stderr_line.empty()) {
    EXPECT_EQ(count_lines(r.err, plumo_test::named_line(input, c.stderr_line)), 1) << both;
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{input, "out.png"})) << "a temporary was left behind";
}

std::vector<ReadCase> reading_cases() {
  const cv::Mat photo = textured(160, 120);
  const std::string jpeg = encode(".jpg", photo);
  const std::string progressive = encode(".jpg", photo, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const std::string restarts = encode(".jpg", photo, {cv::IMWRITE_JPEG_RST_INTERVAL, 3});
  const std::string no_end_marker = "Premature end of JPEG file";
  std::string extraneous = jpeg;
  extraneous.insert(extraneous.size() - 2, "\x11\x22\x33");
  std::vector<ReadCase> cases = {
      {"JpegWhole", jpeg, ".jpg", true, ""},
      {"JpegCutInsideTheHeader", jpeg.substr(0, scan_data_start(jpeg, false) / 2), ".jpg", false, ""},
      {"JpegCutAtTwoThirdsOfItsScan", cut_in_scan(jpeg, 2.0 / 3), ".jpg", false, kDamaged},
      {"JpegCutAt95PercentOfItsScan", cut_in_scan(jpeg, 0.95), ".jpg", false, kDamaged},
      {"JpegWithRestartsCutInItsScan", cut_in_scan(restarts, 0.5), ".jpg", false, kDamaged},
      // Every pixel is there; libjpeg's warning is printed once, by the one decode.
      {"JpegLackingOnlyItsEndMarker", jpeg.substr(0, jpeg.size() - 2), ".jpg", true, no_end_marker},
      {"JpegWithRestartsLackingOnlyItsEndMarker", restarts.substr(0, restarts.size() - 2), ".jpg", true,
       no_end_marker},
      {"JpegWithBytesAfterItsEndMarker", jpeg + "trailing bytes", ".jpg", true, ""},
      {"JpegWithExtraneousBytesBeforeItsEndMarker", extraneous, ".jpg", true,
       "Corrupt JPEG data: "},
      {"ProgressiveWhole", progressive, ".jpg", true, ""},
      {"ProgressiveCutInItsLastScan", cut_in_scan(progressive, 0.5, true), ".jpg", false, kDamaged},
      {"ProgressiveCutInItsFirstScan", cut_in_scan(progressive, 0.5, false), ".jpg", false, kDamaged},
      {"ProgressiveCutRightBeforeItsLastScan", progressive.substr(0, progressive.rfind("\xff\xda")), ".jpg",
       false, kDamaged},
      {"ProgressiveLackingOnlyItsEndMarker", progressive.substr(0, progressive.size() - 2), ".jpg", true,
       no_end_marker},
      {"JpegNamedPng", jpeg, ".png", true, ""},
      // The DICOM decoder aborts on damaged files: no such file reaches it, whatever its name.
      {"Dicom132Bytes", with_dicm_at_128(""), ".png", false, kDicom},
      {"DicomNamedJpg", dicom_file(), ".jpg", false, kDicom},
      {"DicomNamedDcm", dicom_file(), ".dcm", false, kDicom},
      {"JpegWithDicmAt128", jpeg_with_dicm_at_128(), ".jpg", true, ""},
      {"PngWithDicmAt128", png_with_dicm_at_128(), ".png", true, ""},
      {"WebPWithDicmAt128", with_dicm_at_128(encode(".webp", photo)), ".webp", false, kDicom},
      {"OpenExrWithDicmAt128", with_dicm_at_128(std::string("\x76\x2f\x31\x01", 4)), ".exr", false, kDicom},
      {"Text", "just some words\n", ".png", false, "plumo: not a photograph format plumo reads: no known signature"},
      {"Empty", "", ".png", false, "plumo: not a photograph format plumo reads: no known signature"},
  };
  // Every cut of the DICOM file that still holds its marker.
  const std::string dicom = dicom_file();
  for (size_t keep = 132; keep < dicom.size(); keep += 17) {
    cases.push_back({"DicomCutTo" + std::to_string(keep) + "Bytes", dicom.substr(0, keep), ".png", false, kDicom});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Reading, ::testing::ValuesIn(reading_cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           return info.param.name;
                         });

// A file of a few hundred bytes declaring 16384 x 16384 pixels, within the pixel limit: the check
// stops at the first row whose data is missing, before the decoder asks for gigabytes.
class DeclaredHugeJpeg : public ::testing::TestWithParam<bool> {};

TEST_P(DeclaredHugeJpeg, IsRefusedAtOnceInLittleMemory) {
  TempDir dir;
  const std::string bomb = jpeg_declaring_16384(GetParam());
  ASSERT_LT(bomb.size(), 1500u);
  plumo_test::write_file(dir.file("in.jpg"), bomb);
  const RunResult r = run_limited({"-i", "in.jpg", "-o", "out.png"}, dir.path());
  ASSERT_FALSE(r.signalled) << r.err;
  ASSERT_NE(r.status, 124) << "hang";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kCannotRead + "\n");
  EXPECT_EQ(count_lines(r.err, plumo_test::named_line("in.jpg", kDamaged)), 1) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("out.png")));
  // Decoding it would take 768 MiB for the pixels alone.
  EXPECT_LT(largest_child_kilobytes(), 400 * 1024) << "kilobytes";
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeclaredHugeJpeg, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Progressive" : "Baseline");
                         });

// ---------------------------------------------------------------- the alpha channel

struct AlphaCase {
  const char* name;
  std::string bytes;
  bool may_hold_alpha;
};

void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.name; }

class AlphaHeader : public ::testing::TestWithParam<AlphaCase> {};

// A file whose decode gives four channels is never taken for one without alpha; one whose
// header rules alpha out is not decoded for it.
TEST_P(AlphaHeader, TellsWhetherTheDecodingCanFindAlpha) {
  const AlphaCase& c = GetParam();
  TempDir dir;
  plumo_test::write_file(dir.file("in"), c.bytes);
  const cv::Mat stored =
      cv::imdecode(std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(stored.empty());
  const int fd = ::open(dir.file("in").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const PhotoFormat format =
      plumo::photo_format_of(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
  EXPECT_EQ(plumo::file_may_hold_alpha(fd, format), c.may_hold_alpha);
  ::close(fd);
  // Floating-point alpha (OpenEXR's) is never kept: the colour read shows no conversion for it.
  if (stored.channels() == 4 && (stored.depth() == CV_8U || stored.depth() == CV_16U)) {
    EXPECT_TRUE(c.may_hold_alpha) << "the decoder finds alpha here";
  }
}

std::vector<AlphaCase> alpha_cases() {
  const cv::Mat colour = textured(40, 30);
  cv::Mat with_alpha, grey;
  cv::cvtColor(colour, with_alpha, cv::COLOR_BGR2BGRA);
  // Not opaque everywhere: an encoder may leave out an alpha channel that is.
  for (int y = 0; y < with_alpha.rows; ++y) with_alpha.at<cv::Vec4b>(y, 5)[3] = static_cast<uchar>(8 * y);
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::Mat with_alpha_float;
  with_alpha.convertTo(with_alpha_float, CV_32F, 1.0 / 255);
  const std::string png = encode(".png", colour);
  // Full transparency for one colour: the decoder turns it into an alpha channel.
  const std::string transparency = png_chunk("tRNS", std::string(6, '\0'));
  return {
      {"JpegNever", encode(".jpg", colour), false},
      {"PngColour", png, false},
      {"PngGrey", encode(".png", grey), false},
      {"PngColourWithAlpha", encode(".png", with_alpha), true},
      {"PngColourWithTransparencyChunk", png_with_chunk(png, transparency), true},
      {"WebPLossy", encode(".webp", colour), false},
      {"WebPLossyWithAlpha", encode(".webp", with_alpha), true},
      {"WebPLosslessWithAlpha", encode(".webp", with_alpha, {cv::IMWRITE_WEBP_QUALITY, 101}), true},
      {"Bmp24Bits", encode(".bmp", colour), false},
      {"Ppm", encode(".ppm", colour), false},
      {"TiffWithAlpha", encode(".tif", with_alpha), true},
      {"OpenExrWithAlpha", encode(".exr", with_alpha_float), false},
      {"SunRaster", encode(".ras", colour), false},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, AlphaHeader, ::testing::ValuesIn(alpha_cases()),
                         [](const ::testing::TestParamInfo<AlphaCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// A phone's HEIC, made here with libheif's own encoder: read through libheif and enhanced to
// the photograph's size; HEIC is never an output.
TEST(HeifInput, IsReadAndEnhancedButNeverWritten) {
  if (std::system("command -v heif-enc >/dev/null 2>&1") != 0) GTEST_SKIP() << "heif-enc (libheif-examples) is not installed";
  TempDir dir;
  ASSERT_TRUE(cv::imwrite(dir.file("phone.png"), textured(48, 64)));
  const std::string encode = "heif-enc -q 90 -o " + plumo_test::shell_quote(dir.file("phone.heic")) + " " +
                             plumo_test::shell_quote(dir.file("phone.png")) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(encode.c_str()), 0);
  const RunResult read = run_limited({"-s", "-i", "phone.heic", "-o", "out.jpg"}, dir.path());
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_EQ(cv::imread(dir.file("out.jpg")).size(), cv::Size(48, 64));
  const RunResult written = run_limited({"-s", "-i", "phone.png", "-o", "out.heic"}, dir.path());
  EXPECT_EQ(written.status, 1);
  EXPECT_EQ(written.out, "no encoder writes .heic files: only reading them is supported\nerror in output!\n");
  EXPECT_FALSE(fs::exists(dir.file("out.heic")));
}
