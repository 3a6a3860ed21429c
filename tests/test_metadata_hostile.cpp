// SPDX-License-Identifier: Apache-2.0
// Hostile input on the metadata path: files whose free bytes would send the metadata library
// into its video parsers, a metadata read that overruns its limits, EXIF that holds the tags
// of a TIFF's structure, and the check that an output decodes to the pixels meant.
#include <gtest/gtest.h>
#include <zlib.h>

#include <exiv2/exiv2.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "photo_file/metadata/exiv2_bridge.hpp"
#include "photo_file/metadata/photo_metadata.hpp"
#include "photo_file/sandbox.hpp"
#include "photo_file/output_verification.hpp"
#include "test_support.hpp"

namespace {

using plumo_test::TempDir;

using Bytes = std::vector<unsigned char>;

cv::Mat test_photo(int width = 64, int height = 48) {
  cv::Mat photo(height, width, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(photo, cv::RNG::UNIFORM, 20, 230);
  return photo;
}

Bytes encode(const std::string& extension, const cv::Mat& image) {
  Bytes bytes;
  if (!cv::imencode(extension, image, bytes)) std::abort();
  return bytes;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  plumo_test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

Bytes file_bytes(const std::string& path) {
  const std::string text = plumo_test::read_file(path);
  return Bytes(text.begin(), text.end());
}

using plumo::metadata_detail::io_bytes;  // the whole contents of an image's io

// True when this process has no child left to reap.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Runs the binary under a hard time bound, so that a hang fails the test instead of blocking it.
plumo_test::RunResult run_bounded(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> bounded = {"-s", "KILL", "60", PLUMO_BINARY};
  bounded.insert(bounded.end(), args.begin(), args.end());
  return plumo_test::run_plumo(bounded, dir.path(), "timeout");
}

// The library's numbers for its video types (matroskavideo.hpp, quicktimevideo.hpp,
// asfvideo.hpp, riffvideo.hpp; those headers need private ones to compile).
constexpr int library_matroska = 21;
constexpr int library_quicktime = 22;
constexpr int library_asf = 24;
constexpr int library_riff = 20;

// ------------------------------------------------------------------ the child process

struct ChildCase {
  const char* name;
  std::function<std::string()> work;
};

// Each of these would take the run with it in this process.
TEST(MetadataSandbox, AChildThatCrashesHangsOrOverrunsGivesNoResultAndIsReaped) {
  plumo::SandboxLimits limits;
  limits.cpu_seconds = 1;
  limits.extra_address_space = 256u << 20;
  const ChildCase cases[] = {
      {"aborts", []() -> std::string { std::abort(); }},
      {"segfaults", []() -> std::string { std::raise(SIGSEGV); return "survived"; }},
      {"raises", []() -> std::string { throw std::runtime_error("parser fault"); }},
      {"spins", []() -> std::string {
         volatile unsigned long turns = 0;
         for (;;) turns = turns + 1;
       }},
      {"grows without bound", []() -> std::string {
         std::vector<std::vector<char>> hoard;
         for (;;) hoard.emplace_back(16u << 20, 'x');
       }},
      {"sleeps", []() -> std::string {
         for (;;) ::pause();
       }},
      {"exits early", []() -> std::string { ::_exit(0); }},
  };
  for (const ChildCase& c : cases) {
    std::string result = "untouched";
    EXPECT_FALSE(plumo::run_in_sandbox(c.work, limits, result)) << c.name;
    EXPECT_EQ(result, "untouched") << c.name;
    EXPECT_TRUE(no_child_left()) << c.name;
  }
}

TEST(MetadataSandbox, ReturnsTheChildsWholeResult) {
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
  for (const std::string& expected : {std::string(), std::string("short"), big}) {
    std::string result;
    ASSERT_TRUE(plumo::run_in_sandbox([&] { return expected; }, plumo::SandboxLimits(), result));
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(no_child_left());
  }
}

// ------------------------------------------------------------------ files the library would misread

// A valid 16 x 16 PPM whose header comment puts "ftyp" at byte 4, where the library's own
// detection looks for a QuickTime file; its QuickTime parser then never returns.
Bytes ftyp_ppm() {
  const std::string header = "P6\n#ftypqt  \n16 16\n255\n";
  std::string ppm = header + std::string(16 * 16 * 3, '\x40');
  return Bytes(ppm.begin(), ppm.end());
}

// The library's detection hangs on that file: the fixture is the fault, contained by a child.
TEST(MetadataSandbox, ContainsTheLibrarysOwnHangOnTheFtypPpm) {
  TempDir dir;
  const std::string path = dir.file("ftyp.ppm");
  write_bytes(path, ftyp_ppm());
  ASSERT_EQ(Exiv2::ImageFactory::getType(path), library_quicktime);
  plumo::SandboxLimits limits;
  limits.cpu_seconds = 1;
  std::string result;
  EXPECT_FALSE(plumo::run_in_sandbox(
      [&] {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        return std::string("read");
      },
      limits, result));
  EXPECT_TRUE(no_child_left());
}

Bytes with_junk(Bytes prefix, size_t size = 600) {
  uint32_t state = 99;
  while (prefix.size() < size) {
    state = state * 1103515245u + 12345u;
    prefix.push_back(static_cast<unsigned char>(state >> 24));
  }
  return prefix;
}

Bytes text_bytes(const char* text, size_t size) { return Bytes(text, text + size); }

struct PrefixedCase {
  const char* name;
  Bytes bytes;
  int library_type;   // what the library's own detection makes of it
  int status;         // of the program: 0 for a photograph, 1 for a file it does not read
};

std::vector<PrefixedCase> prefixed_files() {
  return {
      {"matroska", with_junk(text_bytes("\x1a\x45\xdf\xa3\x93\x42\x82\x88matroska\x42\x87\x81\x04", 20)),
       library_matroska, 1},
      {"asf", with_junk(text_bytes("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c"
                                   "\xff\xff\xff\xff\x00\x00\x00\x00",
                                   24)),
       library_asf, 1},
      {"avi", with_junk(text_bytes("RIFF\xff\xff\x00\x00" "AVI LIST\xff\xff\x00\x00hdrl", 24)),
       library_riff, 1},
      {"quicktime", with_junk(text_bytes("\x00\x00\x00\x14" "ftypqt  \x00\x00\x02\x00qt  ", 20)),
       library_quicktime, 1},
      {"ftyp_ppm", ftyp_ppm(), library_quicktime, 0},
  };
}

// Only JPEG, PNG, TIFF and WebP, told by plumo's own signature check, reach the library, each
// opened as its own type: these give no metadata at once, and no reason line.
TEST(PrefixedFiles, ReachNoneOfTheLibrarysVideoParsers) {
  for (const PrefixedCase& c : prefixed_files()) {
    TempDir dir;
    const std::string path = dir.file(std::string(c.name) + ".jpg");
    write_bytes(path, c.bytes);
    ASSERT_EQ(Exiv2::ImageFactory::getType(path), c.library_type) << c.name;
    const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(metadata.empty()) << c.name << ": " << metadata.problem();
    EXPECT_TRUE(no_child_left()) << c.name;
  }
}

TEST(PrefixedFiles, EndTheProgramWithStatusZeroOrOneAndLeaveNoTemporary) {
  for (const PrefixedCase& c : prefixed_files()) {
    TempDir dir;
    write_bytes(dir.file("in.ppm"), c.bytes);
    const plumo_test::RunResult run = run_bounded({"-i", "in.ppm", "-o", "out.png"}, dir);
    EXPECT_FALSE(run.signalled) << c.name;
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    EXPECT_EQ(run.err.find("metadata"), std::string::npos) << c.name << ": " << run.err;
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "in.ppm" || (name == "out.png" && c.status == 0)) << c.name << ": " << name;
      ++entries;
    }
    EXPECT_EQ(entries, c.status == 0 ? 2u : 1u) << c.name;
  }
}

// ------------------------------------------------------------------ a read beyond its limits

void append_be32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// A PNG with `count` tiny eXIf chunks of one tag each: the library reads them one by one,
// seconds of its time for a few megabytes.
Bytes png_with_exif_chunks(size_t count) {
  const Bytes png = encode(".png", test_photo(8, 8));
  static const unsigned char tiny_exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x0f, 0, 2,
                                            0,   0,   0, 2,  'A', 0, 0, 0, 0, 0, 0,    0};
  Bytes chunk;
  append_be32(chunk, sizeof tiny_exif);
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), tiny_exif, tiny_exif + sizeof tiny_exif);
  append_be32(chunk, ::crc32(0L, chunk.data() + 4, chunk.size() - 4));
  Bytes out(png.begin(), png.begin() + 33);
  out.reserve(png.size() + count * chunk.size());
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

TEST(MetadataLimits, AReadBeyondItsProcessorTimeGivesNoMetadataAndOneReason) {
  const Bytes many = png_with_exif_chunks(400000);  // 15 MB, about 3.5 s of the library's time
  plumo::SandboxLimits limits;
  limits.cpu_seconds = 1;
  const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(many.data(), many.size(), limits);
  EXPECT_EQ(metadata.problem(), "the metadata could not be read within its limits");
  EXPECT_TRUE(no_child_left());
  Bytes jpeg = encode(".jpg", test_photo());
  const Bytes before = jpeg;
  EXPECT_EQ(metadata.apply_to(jpeg, cv::Size(64, 48)).not_copied, "the metadata could not be read within its limits");
  EXPECT_EQ(jpeg, before);

  // A small file of the same kind within the same low limit: read.
  const Bytes few = png_with_exif_chunks(20);
  const plumo::PhotoMetadata small = plumo::PhotoMetadata::read(few.data(), few.size(), limits);
  EXPECT_EQ(small.problem(), "");
  EXPECT_FALSE(small.empty());
}

// A 100-megapixel photograph written as a 143 MB TIFF kept none of its metadata: the child's
// limits were fixed. They grow with the output's bytes: under limits far below what a copy of
// this output needs, its metadata still goes in.
TEST(MetadataLimits, ALargeOutputKeepsItsMetadata) {
  Bytes jpeg = encode(".jpg", test_photo());
  {
    auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
    image->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Acme";
    image->setExifData(exif);
    Exiv2::XmpData xmp;
    xmp["Xmp.dc.title"] = "Harbour at dawn";
    image->setXmpData(xmp);
    image->writeMetadata();
    jpeg = io_bytes(image->io());
  }
  plumo::SandboxLimits small;
  small.cpu_seconds = 1;
  small.extra_address_space = 16u << 20;
  const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(jpeg.data(), jpeg.size(), small);
  ASSERT_EQ(metadata.problem(), "");
  cv::Mat large(2400, 3200, CV_8UC3);
  cv::randu(large, 0, 256);
  Bytes tiff = encode(".tiff", large);  // about 23 MB
  ASSERT_GT(tiff.size(), 20u << 20);
  // AddressSanitizer keeps freed blocks in quarantine (256 MB) and pads every one: that much
  // more address space, which the scaling is not there to foresee.
  if (PLUMO_SANITIZED) small.extra_address_space += 512u << 20;
  EXPECT_TRUE(metadata.apply_to(tiff, large.size(), small).empty());
  auto back = Exiv2::ImageFactory::open(tiff.data(), static_cast<long>(tiff.size()));
  back->readMetadata();
  const auto make = back->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make"));
  ASSERT_NE(make, back->exifData().end());
  EXPECT_EQ(make->toString(), "Acme");
  EXPECT_FALSE(back->xmpData().empty());
}

// ------------------------------------------------------------------ EXIF with a TIFF's structure

// A JPEG whose EXIF claims a matte channel (32995), a data type (32996), two samples per pixel
// and more: copied onto a TIFF, libtiff refuses it ("Color channels=2").
Bytes jpeg_with_structure_tags() {
  Bytes jpeg = encode(".jpg", test_photo());
  auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Acme";
  const auto set = [&](uint16_t tag, uint16_t value) {
    Exiv2::UShortValue number;
    number.value_.push_back(value);
    exif.add(Exiv2::ExifKey(tag, "Image"), &number);
  };
  set(32995, 1);  // Matteing
  set(32996, 3);  // DataType
  set(277, 2);    // SamplesPerPixel
  set(258, 16);   // BitsPerSample
  set(262, 5);    // PhotometricInterpretation: separated
  set(338, 2);    // ExtraSamples
  set(284, 2);    // PlanarConfiguration
  set(259, 7);    // Compression
  image->setExifData(exif);
  image->writeMetadata();
  return io_bytes(image->io());
}

TEST(StructureTags, AreLeftOutOfATiffButKeptInACopyAsItStandsAndTheOutputDecodes) {
  const Bytes input = jpeg_with_structure_tags();
  for (const char* output : {"out.tiff", "out.png", "out.jpg", "out.webp"}) {
    TempDir dir;
    write_bytes(dir.file("in.jpg"), input);
    const plumo_test::RunResult run = run_bounded({"-i", "in.jpg", "-o", output}, dir);
    ASSERT_EQ(run.status, 0) << output << ": " << run.out << run.err;
    EXPECT_EQ(run.err, "") << output;
    const Bytes written = file_bytes(dir.file(output));
    const cv::Mat decoded = cv::imdecode(written, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(decoded.empty()) << output;
    EXPECT_EQ(decoded.size(), cv::Size(64, 48)) << output;
    EXPECT_EQ(decoded.type(), CV_8UC3) << output;
    auto back = Exiv2::ImageFactory::open(written.data(), static_cast<long>(written.size()));
    back->readMetadata();
    const Exiv2::ExifData& exif = back->exifData();
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.Make"))->toString(), "Acme") << output;
    // A JPEG, PNG or WebP output holds the input's EXIF as it stands, where no reader takes
    // its storage from these tags; a TIFF, whose EXIF becomes its own fields, is written
    // without them.
    const bool as_it_stands = std::string(output) != "out.tiff";
    for (uint16_t tag : {32995, 32996}) {
      EXPECT_EQ(exif.findKey(Exiv2::ExifKey(tag, "Image")) != exif.end(), as_it_stands) << output << " " << tag;
    }
    const auto samples = exif.findKey(Exiv2::ExifKey(277, "Image"));
    if (samples != exif.end()) {
      EXPECT_EQ(samples->toLong(), as_it_stands ? 2 : 3) << output;
    }
  }
}

// ------------------------------------------------------------------ the check before the rename

cv::Mat turned_clockwise(const cv::Mat& image) {
  cv::Mat out;
  cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE);
  return out;
}

TEST(OutputVerification, TellsTheBytesThatGiveThePixelsMeant) {
  const cv::Mat photo = test_photo();
  cv::Mat changed = photo.clone();
  changed.at<cv::Vec3b>(7, 9)[1] ^= 1;
  cv::Mat with_alpha;
  cv::cvtColor(photo, with_alpha, cv::COLOR_BGR2BGRA);
  Bytes cut = encode(".png", photo);
  cut.resize(cut.size() / 2);
  // A TIFF whose orientation tag asks for a quarter turn: OpenCV's TIFF reader turns it.
  Bytes tiff = encode(".tiff", photo);
  {
    auto image = Exiv2::ImageFactory::open(tiff.data(), static_cast<long>(tiff.size()));
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.Image.Orientation"] = uint16_t(6);
    image->setExifData(exif);
    image->writeMetadata();
    tiff = io_bytes(image->io());
  }
  struct Case {
    const char* name;
    Bytes encoded;
    cv::Mat meant;
    bool gives;
  };
  const Case cases[] = {
      {"PNG of the pixels", encode(".png", photo), photo, true},
      {"PNG of other pixels", encode(".png", changed), photo, false},
      {"PNG cut in half", cut, photo, false},
      {"PNG without its alpha", encode(".png", photo), with_alpha, false},
      {"PNG with alpha", encode(".png", with_alpha), with_alpha, true},
      {"TIFF of the pixels", encode(".tiff", photo), photo, true},
      {"lossless WebP", encode(".webp", photo), photo, true},
      {"JPEG: size and channels", encode(".jpg", photo), changed, true},
      {"JPEG of another size", encode(".jpg", test_photo(63, 48)), photo, false},
      {"TIFF turned by its tag", tiff, photo, true},
      {"TIFF turned, other pixels", tiff, changed, false},
      {"not an image", Bytes(100, 7), photo, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plumo::encoded_gives_pixels(c.encoded, c.meant), c.gives) << c.name;
  }
  EXPECT_TRUE(plumo::encoded_gives_pixels(encode(".png", turned_clockwise(photo)), photo))
      << "a quarter turn is one an orientation tag can ask for";
}

// When the decoder of the check cannot run (its memory, a size it refuses) on the encoder's own
// bytes either, the metadata is not what failed: the reason says so. Here the bytes declare
// 40000 x 40000 pixels, which OpenCV refuses to decode, so the check cannot decode either file.
TEST(OutputVerification, ACheckThatCannotDecodeIsNotBlamedOnTheMetadata) {
  Bytes jpeg = encode(".jpg", test_photo());
  {
    auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
    image->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Acme";
    image->setExifData(exif);
    image->writeMetadata();
    jpeg = io_bytes(image->io());
  }
  const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(jpeg.data(), jpeg.size());
  ASSERT_TRUE(metadata.carries_anything());
  Bytes png = encode(".png", test_photo());
  const auto put_be32 = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  };
  put_be32(16, 40000);
  put_be32(20, 40000);
  put_be32(29, static_cast<uint32_t>(::crc32(0L, &png[12], 17)));
  const Bytes plain = png;
  const std::string reason = plumo::add_checked_metadata(metadata, png, test_photo()).not_copied;
  EXPECT_EQ(reason.rfind("the output could not be decoded for its check (", 0), 0u) << reason;
  EXPECT_NE(reason.find("): written without the metadata"), std::string::npos) << reason;
  EXPECT_EQ(png, plain);
}

}  // namespace
