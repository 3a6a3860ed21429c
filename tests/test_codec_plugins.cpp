// SPDX-License-Identifier: Apache-2.0
// The codecs loaded with dlopen: OpenCV's for the formats without a codec of their own (the same
// pixels and bytes as cv::imdecode and cv::imencode, never mapped for JPEG and PNG, safe against
// bad OpenCV settings in the environment) and libheif for HEIC, HEIF and AVIF.
#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "codec_fixtures.hpp"
#include "photo_file/codecs/codec_plugins.hpp"
#include "photo_file/codecs/heif_signature.hpp"
#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/decoding_process.hpp"
#include "test_support.hpp"

namespace {

using plumo::DecodedChannels;
using plumo::DecodeOutcome;
using plumo::DecodeStatus;
using plumo_test::Bytes;

// 2^40 pixels: far above any test image, so the limit never refuses one.
constexpr std::uint64_t no_limit = std::uint64_t(1) << 40;

// On failure this records a non-fatal failure and returns empty bytes, so the caller's later
// comparison fails as well.
Bytes encoded_by_opencv(const char* extension, const cv::Mat& image, const std::vector<int>& parameters = {}) {
  Bytes bytes;
  if (!cv::imencode(extension, image, bytes, parameters)) ADD_FAILURE() << "OpenCV cannot write " << extension;
  return bytes;
}

// Equal only when size and type match and the largest absolute difference (NORM_INF) is zero.
// Empty images skip cv::norm.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// ---------------------------------------------------------------- OpenCV's codecs

TEST(OpencvCodecs, DecodeAsOpencvDoes) {
  const cv::Mat colour = plumo_test::photo_like(37, 23, 3, 1);
  const cv::Mat with_alpha = plumo_test::photo_like(37, 23, 4, 2);
  const cv::Mat deep_alpha = plumo_test::photo_like(19, 11, 4, 3, CV_16U);
  // Each entry pairs a label for SCOPED_TRACE with a file encoded by OpenCV.
  const struct {
    const char* name;
    Bytes file;
  } files[] = {
      {"TIFF", encoded_by_opencv(".tiff", colour)},
      {"TIFF with alpha", encoded_by_opencv(".tiff", with_alpha)},
      {"16-bit TIFF with alpha", encoded_by_opencv(".tiff", deep_alpha)},
      {"lossy WebP", encoded_by_opencv(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 80})},
      {"lossless WebP with alpha", encoded_by_opencv(".webp", with_alpha, {cv::IMWRITE_WEBP_QUALITY, 101})},
      {"BMP", encoded_by_opencv(".bmp", colour)},
      {"PPM", encoded_by_opencv(".ppm", colour)},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    // Routing uses the bytes alone, with no file name; each of these formats must go to the OpenCV
    // plugin.
    EXPECT_EQ(plumo::decoder_route_of(file.file.data(), file.file.size()), plumo::CodecRoute::opencv);
    // The reference is OpenCV's 3-channel 8-bit BGR decoding with orientation ignored, the same
    // shape the colour request must produce.
    const cv::Mat expected = cv::imdecode(file.file, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    cv::Mat decoded;
    DecodeOutcome outcome = plumo::decode_photograph(file.file.data(), file.file.size(), DecodedChannels::colour,
                                                     no_limit, decoded);
    ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
    EXPECT_TRUE(same_pixels(decoded, expected));

    // With alpha: OpenCV's unchanged alpha beside its colour decoding, 16-bit alpha narrowed as
    // the colour was (libtiff's rounding for a TIFF).
    cv::Mat stored = cv::imdecode(file.file, cv::IMREAD_UNCHANGED);
    // Starts as the colour reference; an alpha plane is merged on only when the stored file has
    // four channels.
    cv::Mat expected_with_alpha = expected;
    if (stored.channels() == 4) {
      cv::Mat alpha;
      cv::extractChannel(stored, alpha, 3);
      // 16-bit alpha is scaled by 255/65535 with rounding, e.g. 65535 becomes 255 and 32768
      // becomes 128.
      if (alpha.depth() == CV_16U) alpha.convertTo(alpha, CV_8U, 255.0 / 65535.0);
      const cv::Mat planes[] = {expected, alpha};
      cv::merge(planes, 2, expected_with_alpha);
    }
    // The same buffer is decoded again, now asking for alpha, into the same Mat.
    outcome = plumo::decode_photograph(file.file.data(), file.file.size(), DecodedChannels::colour_and_alpha,
                                       no_limit, decoded);
    ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
    EXPECT_TRUE(same_pixels(decoded, expected_with_alpha));
  }
}

// Encoding must match cv::imencode byte for byte for every extension and channel count tried.
TEST(OpencvCodecs, EncodeAsOpencvDoes) {
  const cv::Mat colour = plumo_test::photo_like(29, 17, 3, 4);
  const cv::Mat with_alpha = plumo_test::photo_like(29, 17, 4, 5);
  for (const char* extension : {".tif", ".tiff", ".webp", ".bmp", ".ppm", ".pnm"}) {
    for (const cv::Mat* image : {&colour, &with_alpha}) {
      // PPM and PNM are not tried with four channels.
      if (image->channels() == 4 && (std::string(extension) == ".ppm" || std::string(extension) == ".pnm")) continue;
      SCOPED_TRACE(std::string(extension) + " " + std::to_string(image->channels()) + " channels");
      EXPECT_EQ(plumo::encoder_route_of(extension, *image), plumo::CodecRoute::opencv);
      Bytes encoded;
      std::string error;
      // The extension of the path chooses the format; the bytes go into `encoded`, not to a file.
      ASSERT_TRUE(plumo::encode_image(std::string("out/photo") + extension, *image, encoded, error)) << error;
      EXPECT_TRUE(encoded == encoded_by_opencv(extension, *image));
    }
  }
  Bytes encoded;
  std::string error;
  // An extension with no codec must fail and explain why.
  EXPECT_FALSE(plumo::encode_image("photo.nothing", colour, encoded, error));
  EXPECT_FALSE(error.empty());
}

// OpenCV lets the encoders of these formats write only files; cv::imencode writes theirs in a
// temporary folder (OPENCV_TEMP_PATH, else /tmp) under a name it frees and opens again. The
// output's encoding never goes there: with that folder missing it still gives OpenCV's bytes,
// and leaves nothing in $TMPDIR.
TEST(OpencvCodecs, EncodersThatWriteOnlyFilesNeverUseOpencvsTemporaryFolder) {
  const cv::Mat colour = plumo_test::photo_like(64, 48, 3, 6);
  plumo_test::TempDir dir;
  // TMPDIR is saved so it can be restored, or unset again if it was absent.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir != nullptr ? tmpdir : "";
  for (const char* extension : {".hdr", ".pic", ".pfm", ".sr", ".ras", ".jp2", ".JP2"}) {
    SCOPED_TRACE(extension);
    const Bytes expected = encoded_by_opencv(extension, colour);
    ASSERT_FALSE(expected.empty());
    ::setenv("OPENCV_TEMP_PATH", dir.file("missing").c_str(), 1);
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    // Set just above: OPENCV_TEMP_PATH points into a folder that does not exist, and TMPDIR points
    // at the empty test folder.
    Bytes encoded;
    std::string error;
    // Encodes while those settings are active; they are restored at once, before any ASSERT can
    // leave the test early.
    const bool written = plumo::encode_image(std::string("out/photo") + extension, colour, encoded, error);
    ::unsetenv("OPENCV_TEMP_PATH");
    // Puts TMPDIR back exactly: the saved value if there was one, otherwise unset.
    tmpdir != nullptr ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_TRUE(written) << error;
    EXPECT_TRUE(encoded == expected) << encoded.size() << " bytes, OpenCV's " << expected.size();
    // The folder stays empty: no temporary file appeared in TMPDIR, and the "missing" folder was
    // never created.
    EXPECT_TRUE(plumo_test::fs::is_empty(dir.path()));
  }
}

// ---------------------------------------------------------------- the probe process

Bytes ftyp(const char* major, std::vector<const char*> compatible, std::uint32_t declared_size = 0);

// status keeps pclose's raw wait status, so 0 means the probe exited with 0; -1 means popen
// failed.
struct ProbeRun {
  int status = -1;
  std::string output;
};

// `environment` is pasted in front of the quoted program, so it can be shell assignments ("VAR=1")
// or an "env VAR=..." prefix.
ProbeRun run_probe(const std::vector<std::string>& files, const std::string& environment = "",
                   const char* probe = PLUMO_CODECS_MAPS_PROBE) {
  std::string command = environment + " " + plumo_test::shell_quote(probe);
  for (const std::string& file : files) command += " " + plumo_test::shell_quote(file);
  ProbeRun run;
  // Standard error is merged into the captured text, so probe messages and loader listings can be
  // searched together.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  run.status = ::pclose(pipe);
  return run;
}

std::string write_bytes(const plumo_test::TempDir& folder, const std::string& name, const Bytes& bytes) {
  const std::string path = folder.file(name);
  plumo_test::write_file(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Uses the shell's `command -v` to see whether heif-enc is on the PATH without running it.
bool heif_enc_available() { return std::system("command -v heif-enc >/dev/null 2>&1") == 0; }

// Runs heif-enc on `input`; false (with the reason recorded) when it fails.
bool heif_encode(const std::string& input, const std::string& output, const std::string& options) {
  // The options are inserted unquoted, so one string can carry several heif-enc arguments; the
  // tool's own output is discarded.
  const std::string command = "heif-enc " + options + " -o " + plumo_test::shell_quote(output) + " " +
                              plumo_test::shell_quote(input) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(CodecPlugins, JpegAndPngNeverMapOpencvsCodecsNorLibheif) {
  plumo_test::TempDir folder;
  const std::string jpeg = write_bytes(folder, "a.jpg", plumo_test::make_jpeg(plumo_test::photo_like(16, 16, 3, 1), {}));
  const std::string png =
      write_bytes(folder, "a.png", plumo_test::make_png(16, 16, {PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false}, 2));
  const std::string tiff = write_bytes(folder, "a.tif", encoded_by_opencv(".tiff", plumo_test::photo_like(16, 16, 3, 3)));

  // The probe prints each file's outcome and shape, then which plugins it mapped. Both files
  // decode (" 0 ...") with nothing mapped.
  ProbeRun run = run_probe({jpeg, png});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(" 0 16x16x3"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" 0 16x16x4"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("imgcodecs=0 heif=0"), std::string::npos) << run.output;

  // The probe does see the library once a TIFF needs it (and libheif with it, through GDAL).
  run = run_probe({jpeg, tiff});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("a.tif 0 16x16x3"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("imgcodecs=1"), std::string::npos) << run.output;

  // The HEIC part alone needs heif-enc; the expectations above still count when it is skipped.
  if (!heif_enc_available()) GTEST_SKIP() << "heif-enc (Debian libheif-examples) is not installed";
  const std::string heic = folder.file("a.heic");
  ASSERT_TRUE(heif_encode(jpeg, heic, "-q 90"));
  // HEIC maps libheif but not OpenCV's codecs.
  run = run_probe({heic});
  EXPECT_NE(run.output.find("a.heic 0 16x16x3"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("imgcodecs=0 heif=1"), std::string::npos) << run.output;
}

// What the programs load as they start, listed by the loader without running them: the
// decoding process libjpeg and libpng alone, OpenCV (and its closure of BLAS, X11 and the rest)
// only with a plugin for a file that needs one; the run neither libtiff nor libwebp, which come
// with OpenCV's codecs plugin for a TIFF or WebP output.
TEST(CodecPlugins, ProgramsStartWithoutTheLibrariesOfThePlugins) {
  // Library name fragments matched as substrings of the loader's listing.
  struct ProgramCase {
    std::string program;
    std::vector<const char*> needed;
    std::vector<const char*> not_needed;
  };
  // "libopencv" alone excludes every OpenCV library from the decoding process. The main binary
  // needs libopencv_core but not libopencv_imgcodecs.
  const ProgramCase cases[] = {
      {plumo::decoder_program_path(), {"libjpeg", "libpng"}, {"libopencv", "libtbb", "libexiv2", "libtiff"}},
      {PLUMO_BINARY, {"libopencv_core", "libjpeg", "libpng"}, {"libopencv_imgcodecs", "libtiff", "libwebp", "libheif"}},
  };
  for (const ProgramCase& c : cases) {
    ASSERT_FALSE(c.program.empty());
    // With LD_TRACE_LOADED_OBJECTS=1 the glibc loader lists the shared objects it would load and
    // exits without running the program.
    const ProbeRun run = run_probe({}, "LD_TRACE_LOADED_OBJECTS=1", c.program.c_str());
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* library : c.needed) EXPECT_NE(run.output.find(library), std::string::npos) << c.program << " " << library;
    for (const char* library : c.not_needed) {
      EXPECT_EQ(run.output.find(library), std::string::npos) << c.program << " " << library << "\n" << run.output;
    }
  }
}

// Where the plugins are not found, JPEG and PNG still decode and the other formats fail with
// the reason.
TEST(CodecPlugins, MissingPluginsAreAClearError) {
  plumo_test::TempDir folder;
  const std::string png =
      write_bytes(folder, "a.png", plumo_test::make_png(16, 16, {PNG_COLOR_TYPE_RGB, 8, false, false}, 2));
  const std::string tiff = write_bytes(folder, "a.tif", encoded_by_opencv(".tiff", plumo_test::photo_like(16, 16, 3, 3)));
  // Only an ftyp box and an empty meta header: enough to route the file to libheif, where the
  // failure to load must be reported.
  const Bytes heic_header = ftyp("heic", {"mif1"});
  const std::string heic = write_bytes(folder, "a.heic", heic_header);
  // This probe build cannot find the plugins. It still exits 0, and each file's result is reported
  // in its output line.
  const ProbeRun run = run_probe({png, tiff, heic}, "", PLUMO_CODECS_PROBE_WITHOUT_PLUGINS);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("a.png 0 16x16x3"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("a.tif 4 0x0x1 this format is read by OpenCV's image codecs, which cannot be loaded: "
                            "cannot load libplumo_opencv_codecs.so"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("a.heic 4 0x0x1 HEIC is read by libheif, which cannot be loaded"), std::string::npos)
      << run.output;
}

// A TIFF header declaring 100000 x 100000 pixels in a file of a few hundred bytes.
Bytes huge_tiff() {
  // Little-endian TIFF header: "II", 42, then the first directory at offset 8, right after the
  // header.
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // 16-bit little-endian writer; put32 writes the low half first, giving a 32-bit little-endian
  // value.
  auto put16 = [&tiff](unsigned value) { tiff.push_back(value & 0xff); tiff.push_back(value >> 8 & 0xff); };
  auto put32 = [&](unsigned value) { put16(value & 0xffff); put16(value >> 16); };
  // Each triple is written as tag, type and value in a 12-byte entry with a count of 1.
  const unsigned entries[][3] = {{256, 4, 100000}, {257, 4, 100000}, {258, 3, 8},    {259, 3, 1},      {262, 3, 2},
                                 {273, 4, 200},    {277, 3, 3},      {278, 4, 1},    {279, 4, 300000}};
  // Nine entries, so the directory spans 2 + 9 * 12 + 4 = 114 bytes and ends at offset 122.
  put16(sizeof entries / sizeof entries[0]);
  for (const auto& entry : entries) {
    put16(entry[0]);
    put16(entry[1]);
    put32(1);
    // Type 3 values take 16 bits plus two bytes of zero padding; the others fill all 32 bits.
    if (entry[1] == 3) {
      put16(entry[2]);
      put16(0);
    } else {
      put32(entry[2]);
    }
  }
  // A zero next-directory offset ends the chain.
  put32(0);
  // Filled with 0x80 up to 400 bytes: a parsable header, but far fewer bytes than the declared
  // size would need.
  tiff.resize(400, 0x80);
  return tiff;
}

// OpenCV aborts while loading when a size setting of its environment cannot be parsed; the
// loader removes such settings, and sets OpenCV's pixel limit to the caller's.
TEST(CodecPlugins, BadOpencvSettingsInTheEnvironmentNeverAbort) {
  plumo_test::TempDir folder;
  const std::string tiff = write_bytes(folder, "a.tif", encoded_by_opencv(".tiff", plumo_test::photo_like(16, 16, 3, 3)));
  const std::string huge = write_bytes(folder, "huge.tif", huge_tiff());
  // Unparsable numbers, a negative one, an empty value and a unit suffix, each tried alone through
  // an `env` prefix.
  for (const char* setting : {"OPENCV_IO_MAX_IMAGE_PIXELS=abc", "OPENCV_IO_MAX_IMAGE_WIDTH=abc",
                              "OPENCV_IO_MAX_IMAGE_HEIGHT=-1", "OPENCV_IO_MAX_IMAGE_PARAMS=", "OPENCV_IMGCODECS_WEBP_MAX_FILE_SIZE=12K"}) {
    SCOPED_TRACE(setting);
    const ProbeRun run = run_probe({tiff, huge}, std::string("env ") + setting);
    // Probe exit 0 shows OpenCV loaded and nothing aborted.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("a.tif 0 16x16x3"), std::string::npos) << run.output;
    // Refused from its header by the limit the loader gave OpenCV (the probe's 2^26 pixels).
    EXPECT_NE(run.output.find("huge.tif 1 0x0x1"), std::string::npos) << run.output;
  }
}

// Works on this process's own environment and unsets all four names at the end, so other tests see
// none of them.
TEST(CodecPlugins, EnvironmentSettingsAreMadeSafe) {
  ::setenv("OPENCV_IO_MAX_IMAGE_WIDTH", "12x", 1);
  ::setenv("OPENCV_IO_MAX_IMAGE_HEIGHT", "4096", 1);
  ::setenv("OPENCV_IO_MAX_IMAGE_PARAMS", "64KB", 1);
  ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "1", 1);
  // Passes 1000 as the caller's pixel limit, which must replace the "1" set above.
  const std::vector<std::string> notices = plumo::make_opencv_environment_safe(1000);
  // "12x" cannot be parsed, so the setting is removed.
  EXPECT_EQ(std::getenv("OPENCV_IO_MAX_IMAGE_WIDTH"), nullptr);
  ASSERT_NE(std::getenv("OPENCV_IO_MAX_IMAGE_HEIGHT"), nullptr);
  // Well-formed settings are kept unchanged: "4096" and also "64KB".
  EXPECT_STREQ(std::getenv("OPENCV_IO_MAX_IMAGE_HEIGHT"), "4096");
  EXPECT_STREQ(std::getenv("OPENCV_IO_MAX_IMAGE_PARAMS"), "64KB");
  EXPECT_STREQ(std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS"), "1000");
  // Exactly two notices are returned for these four settings.
  EXPECT_EQ(notices.size(), 2u);
  for (const char* name : {"OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT", "OPENCV_IO_MAX_IMAGE_PARAMS",
                           "OPENCV_IO_MAX_IMAGE_PIXELS"}) {
    ::unsetenv(name);
  }
}

// ---------------------------------------------------------------- HEIF

Bytes ftyp(const char* major, std::vector<const char*> compatible, std::uint32_t declared_size) {
  // 16 bytes of size, type, major brand and minor version, plus 4 per compatible brand; e.g. two
  // brands give 24. A nonzero `declared_size` overrides this, to build a lying box.
  const std::uint32_t size = declared_size ? declared_size : static_cast<std::uint32_t>(16 + 4 * compatible.size());
  std::string box;
  // The box size is written big-endian.
  for (int shift = 24; shift >= 0; shift -= 8) box += static_cast<char>(size >> shift & 0xff);
  box += "ftyp";
  box += std::string(major, 4);
  // The minor version is zero.
  box += std::string(4, '\0');
  for (const char* brand : compatible) box += std::string(brand, 4);
  // An 8-byte meta box header follows, so bytes continue past the ftyp box, as in a real file.
  box += std::string("\0\0\0\x08meta", 8);
  return Bytes(box.begin(), box.end());
}

TEST(HeifSignature, BrandsOfTheFtypBox) {
  using plumo::HeifKind;
  // Each case pairs a label for failure messages with the bytes and the expected kind.
  const struct {
    const char* name;
    Bytes bytes;
    HeifKind kind;
  } cases[] = {
      {"heic major", ftyp("heic", {"mif1", "heic"}), HeifKind::heic},
      {"heix major", ftyp("heix", {}), HeifKind::heic},
      {"HEVC sequence", ftyp("msf1", {"hevc"}), HeifKind::heic},
      {"mif1 with heic among the compatible", ftyp("mif1", {"miaf", "heic"}), HeifKind::heic},
      {"generic mif1 alone", ftyp("mif1", {"miaf"}), HeifKind::heif},
      {"generic among the compatible", ftyp("miaf", {"MiHB", "mif1"}), HeifKind::heif},
      {"avif", ftyp("avif", {"mif1", "miaf"}), HeifKind::avif},
      {"avif after a generic major", ftyp("mif1", {"avif"}), HeifKind::avif},
      {"AVIF sequence", ftyp("avis", {}), HeifKind::avif},
      {"MP4 video", ftyp("isom", {"isom", "iso2", "mp41"}), HeifKind::none},
      {"QuickTime", ftyp("qt  ", {}), HeifKind::none},
      {"brand beyond the box", ftyp("isom", {"mp41", "heic"}, 20), HeifKind::none},
      {"box too small", ftyp("heic", {}, 12), HeifKind::none},
      {"cut before the brand", Bytes{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e'}, HeifKind::none},
      {"no ftyp", Bytes{0, 0, 0, 24, 'm', 'o', 'o', 'v', 'h', 'e', 'i', 'c', 0, 0, 0, 0}, HeifKind::none},
  };
  // heif_kind_of works on bytes alone; each case's label is printed on failure.
  for (const auto& c : cases) {
    EXPECT_EQ(plumo::heif_kind_of(c.bytes.data(), c.bytes.size()), c.kind) << c.name;
  }
  const Bytes heic = ftyp("heic", {});
  // A HEIC ftyp routes decoding to libheif.
  EXPECT_EQ(plumo::decoder_route_of(heic.data(), heic.size()), plumo::CodecRoute::heif);
  EXPECT_STREQ(plumo::heif_kind_name(HeifKind::avif), "AVIF");
}

// cv::mean fills unused channels with zero, so summing all four and dividing by the channel count
// gives the mean absolute difference per sample.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  const cv::Scalar mean = cv::mean(difference);
  return (mean[0] + mean[1] + mean[2] + mean[3]) / a.channels();
}

// Every test of this fixture is skipped when heif-enc is absent; each test gets its own folder.
class HeifReading : public testing::Test {
 protected:
  void SetUp() override {
    if (!heif_enc_available()) GTEST_SKIP() << "heif-enc (Debian libheif-examples) is not installed";
  }
  plumo_test::TempDir folder;

  // `source` (BGR) written as a JPEG with `exif` and `xmp`, then through heif-enc.
  Bytes heif_from_jpeg(const cv::Mat& source, const Bytes& exif, const std::string& options, const char* name,
                       const std::string& xmp = "") {
    // The JPEG is built from RGB data, so BGR input is converted first.
    cv::Mat rgb;
    cv::cvtColor(source, rgb, cv::COLOR_BGR2RGB);
    plumo_test::JpegSettings settings;
    settings.quality = 98;
    settings.luma_h = settings.luma_v = 1;
    // An EXIF APP1 segment: "Exif" and two zero bytes, then the TIFF-structured block.
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), exif.begin(), exif.end());
    settings.markers.emplace_back(JPEG_APP0 + 1, app1);
    if (!xmp.empty()) {
      // The XMP identifier is 28 characters; taking 29 bytes keeps its terminating NUL, which the
      // segment needs before the packet.
      const std::string content = std::string("http://ns.adobe.com/xap/1.0/", 29) + xmp;
      settings.markers.emplace_back(JPEG_APP0 + 1, Bytes(content.begin(), content.end()));
      // "ICC_PROFILE" and a NUL, then chunk 1 of 1, so the whole profile travels in one APP2.
      Bytes app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
      const Bytes profile = plumo_test::icc_profile();
      app2.insert(app2.end(), profile.begin(), profile.end());
      settings.markers.emplace_back(JPEG_APP0 + 2, app2);
    }
    const std::string jpeg = write_bytes(folder, std::string(name) + ".jpg", plumo_test::make_jpeg(rgb, settings));
    const std::string output = folder.file(name);
    // Returns empty Bytes when heif-enc fails; callers check for that.
    if (!heif_encode(jpeg, output, options)) return {};
    const std::string bytes = plumo_test::read_file(output);
    return Bytes(bytes.begin(), bytes.end());
  }
};

// Smooth, and with channels unlike each other, so that a lossy coding keeps it close and a
// swap of red and blue shows.
cv::Mat smooth_colours(int width, int height) {
  // Blue is 40 + 2x, green 30 + 3y and red 220 - 2x; at 64 x 48 they reach 166, 171 and 94, so
  // nothing overflows and red and blue differ almost everywhere.
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + 2 * x), static_cast<uchar>(30 + 3 * y),
                                             static_cast<uchar>(220 - 2 * x));
    }
  }
  return image;
}

TEST_F(HeifReading, HeicAndAvifDecodeWithTheirMetadata) {
  const cv::Mat source = smooth_colours(64, 48);
  const Bytes exif = plumo_test::exif_tiff_block("plumo test photograph");
  // The same source goes through heif-enc twice; "-A" makes the AVIF file.
  for (const auto& [name, options, kind] : {std::tuple{"photo.heic", "-q 95", plumo::HeifKind::heic},
                                            std::tuple{"photo.avif", "-A -q 95", plumo::HeifKind::avif}}) {
    SCOPED_TRACE(name);
    const std::string xmp = plumo_test::xmp_packet("plumo/test");
    const Bytes file = heif_from_jpeg(source, exif, options, name, xmp);
    ASSERT_FALSE(file.empty()) << "heif-enc failed";
    EXPECT_EQ(plumo::heif_kind_of(file.data(), file.size()), kind);
    cv::Mat decoded;
    const DecodeOutcome outcome = plumo::decode_photograph(file.data(), file.size(), DecodedChannels::colour_and_alpha,
                                                           no_limit, decoded);
    ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
    // Even when alpha is requested, a photograph without alpha decodes to three 8-bit channels.
    ASSERT_EQ(decoded.type(), CV_8UC3);
    ASSERT_EQ(decoded.size(), source.size());
    // Lossy, but the same photograph in the same channel order.
    EXPECT_LT(mean_difference(decoded, source), 3.0);
    cv::Mat swapped;
    cv::cvtColor(source, swapped, cv::COLOR_BGR2RGB);
    // A red/blue swap would raise the difference far above the lossy error allowed just above.
    EXPECT_GT(mean_difference(decoded, swapped), 30.0);
    EXPECT_TRUE(outcome.metadata.exif == exif) << outcome.metadata.exif.size() << " bytes of EXIF";
    EXPECT_EQ(std::string(outcome.metadata.xmp.begin(), outcome.metadata.xmp.end()), xmp);
    EXPECT_TRUE(outcome.metadata.icc == plumo_test::icc_profile()) << outcome.metadata.icc.size() << " bytes of ICC";

    // Refused from the header when over the limit.
    const DecodeOutcome refused = plumo::decode_photograph(file.data(), file.size(), DecodedChannels::colour,
                                                           64 * 48 - 1, decoded);
    EXPECT_EQ(refused.status, DecodeStatus::too_large);
    // A refused decode leaves `decoded` empty, though it held the previous photograph.
    EXPECT_TRUE(decoded.empty());
  }
}

TEST_F(HeifReading, AlphaAndTenBitSamples) {
  // A 16-bit RGBA PNG: heif-enc keeps its alpha and, with -b 10, 10 bits of each sample.
  const cv::Mat source = plumo_test::photo_like(40, 32, 4, 8, CV_16U);
  const std::string png = write_bytes(folder, "deep.png", encoded_by_opencv(".png", source));
  const std::string output = folder.file("deep.heic");
  // "-L" with 4:4:4 chroma keeps the samples close enough for the 2.0 bound; "-b 10" stores 10
  // bits.
  ASSERT_TRUE(heif_encode(png, output, "-L -p chroma=444 -b 10"));
  const std::string bytes = plumo_test::read_file(output);
  const Bytes file(bytes.begin(), bytes.end());
  cv::Mat decoded;
  DecodeOutcome outcome = plumo::decode_photograph(file.data(), file.size(), DecodedChannels::colour_and_alpha,
                                                   no_limit, decoded);
  ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
  ASSERT_EQ(decoded.type(), CV_8UC4);
  cv::Mat narrowed;
  // Dividing by 256 narrows to 8 bits with saturation, e.g. 512 becomes 2 and 65535 becomes 255.
  source.convertTo(narrowed, CV_8U, 1.0 / 256.0);
  EXPECT_LT(mean_difference(decoded, narrowed), 2.0);
  // Asking for colour alone drops the alpha plane.
  outcome = plumo::decode_photograph(file.data(), file.size(), DecodedChannels::colour, no_limit, decoded);
  ASSERT_EQ(outcome.status, DecodeStatus::decoded) << outcome.error;
  EXPECT_EQ(decoded.type(), CV_8UC3);
}

TEST_F(HeifReading, DamagedFilesEndCleanly) {
  const Bytes file = heif_from_jpeg(plumo_test::photo_like(32, 32, 3, 9), plumo_test::exif_tiff_block("x"), "-q 80",
                                    "damaged.heic");
  ASSERT_FALSE(file.empty());
  // A fixed seed makes the 60 damaged files the same on every run.
  cv::RNG random(31);
  for (int trial = 0; trial < 60; ++trial) {
    Bytes damaged = file;
    // Every third trial truncates the file to a length in [16, size). The others overwrite 1 to 4
    // random bytes at positions from 16 on, leaving the first 16 bytes untouched.
    if (trial % 3 == 0) {
      damaged.resize(static_cast<std::size_t>(random.uniform(16, static_cast<int>(file.size()))));
    } else {
      for (int i = 0; i < 1 + trial % 4; ++i) {
        damaged[static_cast<std::size_t>(random.uniform(16, static_cast<int>(file.size())))] =
            static_cast<unsigned char>(random.uniform(0, 256));
      }
    }
    cv::Mat decoded;
    // A 2^20-pixel limit keeps damaged size fields from asking for huge allocations.
    const DecodeOutcome outcome = plumo::decode_photograph(damaged.data(), damaged.size(),
                                                           DecodedChannels::colour_and_alpha, 1 << 20, decoded);
    // Any outcome is accepted, but only in one of two forms: a decoded image of exactly the
    // reported shape, or an empty Mat.
    if (outcome.status == DecodeStatus::decoded) {
      EXPECT_EQ(decoded.size(), cv::Size(outcome.shape.width, outcome.shape.height));
    } else {
      EXPECT_TRUE(decoded.empty());
    }
  }
}

}  // namespace
