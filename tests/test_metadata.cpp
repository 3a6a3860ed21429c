// SPDX-License-Identifier: Apache-2.0
// The photograph's metadata on the output, through the built binary. Fixtures are made in
// memory with Exiv2: a phone-like JPEG with a turned orientation, camera, date, XMP, IPTC, an
// ICC profile and a thumbnail; a PNG with a profile; broken EXIF blocks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <set>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <tiffio.h>

#include "photo_file/metadata/exiv2_bridge.hpp"
#include "photo_file/metadata/iptc_datasets.hpp"
#include "photo_file/metadata/metadata_blocks.hpp"
#include "photo_file/metadata/photo_metadata.hpp"
#include "test_support.hpp"

namespace {

using plumo_test::RunResult;
using plumo_test::TempDir;
using plumo_test::run_plumo;

using Bytes = std::vector<unsigned char>;

// Odd sides: the output keeps them, and the pixel-size tags must follow.
constexpr int kWidth = 131;
constexpr int kHeight = 97;

cv::Mat test_photo() {
  cv::Mat photo(kHeight, kWidth, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(photo, cv::RNG::UNIFORM, 30, 220);
  cv::rectangle(photo, cv::Rect(20, 15, 50, 30), cv::Scalar(30, 200, 90), cv::FILLED);
  return photo;
}

Bytes encode(const std::string& extension, const cv::Mat& image) {
  Bytes bytes;
  if (!cv::imencode(extension, image, bytes)) std::abort();
  return bytes;
}

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool holds(const Bytes& file, const std::string& text) {
  const Bytes bytes(text.begin(), text.end());
  return std::search(file.begin(), file.end(), bytes.begin(), bytes.end()) != file.end();
}

Bytes file_bytes(const std::string& path) {
  const std::string text = plumo_test::read_file(path);
  return Bytes(text.begin(), text.end());
}

void append_be32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// A small but well-formed RGB display profile: header, one tag (the media white point), then
// unreferenced bytes that do not compress away (libpng refuses a profile whose compressed
// chunk is tiny: "too short").
Bytes icc_profile(const char* colour_space = "RGB ") {
  constexpr uint32_t size = 512;
  Bytes icc;
  append_be32(icc, size);
  icc.insert(icc.end(), {'t', 'e', 's', 't'});
  append_be32(icc, 0x02100000);
  for (const char* field : {"mntr", colour_space, "XYZ "}) icc.insert(icc.end(), field, field + 4);
  icc.resize(36, 0);
  icc.insert(icc.end(), {'a', 'c', 's', 'p'});
  icc.resize(68, 0);
  append_be32(icc, 0x0000f6d6);  // D50 illuminant
  append_be32(icc, 0x00010000);
  append_be32(icc, 0x0000d32d);
  icc.resize(128, 0);
  append_be32(icc, 1);
  icc.insert(icc.end(), {'w', 't', 'p', 't'});
  append_be32(icc, 144);
  append_be32(icc, 20);
  icc.insert(icc.end(), {'X', 'Y', 'Z', ' ', 0, 0, 0, 0});
  append_be32(icc, 0x0000f351);
  append_be32(icc, 0x00010000);
  append_be32(icc, 0x000116cc);
  uint32_t state = 12345;
  while (icc.size() < size) {
    state = state * 1103515245u + 12345u;
    icc.push_back(static_cast<unsigned char>(state >> 24));
  }
  return icc;
}

size_t chunk_length(const Bytes& png, size_t at) {
  return (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16) | (size_t(png[at + 2]) << 8) | png[at + 3];
}

// The offset of the first chunk of `type` in a PNG file, or 0.
size_t find_png_chunk(const Bytes& png, const char* type) {
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + chunk_length(png, at)) {
    if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
  }
  return 0;
}

// Exiv2 writes a PNG's profile without the name that PNG requires (libpng then warns on every
// read of the fixture); name it, as a careful writer would.
Bytes name_icc_profile(Bytes png) {
  const size_t at = find_png_chunk(png, "iCCP");
  if (at == 0 || png[at + 8] != 0) return png;
  const size_t length = chunk_length(png, at);
  Bytes chunk;
  static const char name[] = "ICC profile";
  append_be32(chunk, static_cast<uint32_t>(length + sizeof name - 1));
  chunk.insert(chunk.end(), {'i', 'C', 'C', 'P'});
  chunk.insert(chunk.end(), name, name + sizeof name - 1);
  chunk.insert(chunk.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
  append_be32(chunk, ::crc32(0L, chunk.data() + 4, chunk.size() - 4));
  png.erase(png.begin() + at, png.begin() + at + 12 + length);
  png.insert(png.begin() + at, chunk.begin(), chunk.end());
  return png;
}

using plumo::metadata_detail::io_bytes;  // the whole contents of an image's io

// What a phone writes: turned orientation, camera, dates, the original pixel size (larger than
// this photo: the output's size must replace it), a thumbnail, XMP, IPTC and an ICC profile.
Bytes with_phone_metadata(Bytes encoded) {
  auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Orientation"] = uint16_t(6);
  exif["Exif.Image.Make"] = "Acme";
  exif["Exif.Image.Model"] = "Pocket 7";
  exif["Exif.Image.Copyright"] = "A. Photographer";
  exif["Exif.Photo.DateTimeOriginal"] = "2024:05:06 07:08:09";
  exif["Exif.Photo.PixelXDimension"] = uint32_t(4032);
  exif["Exif.Photo.PixelYDimension"] = uint32_t(3024);
  const Bytes thumbnail = encode(".jpg", cv::Mat(12, 16, CV_8UC3, cv::Scalar(9, 99, 199)));
  Exiv2::ExifThumb(exif).setJpegThumbnail(thumbnail.data(), static_cast<long>(thumbnail.size()));
  image->setExifData(exif);
  Exiv2::XmpData xmp;
  xmp["Xmp.dc.title"] = "Harbour at dawn";
  xmp["Xmp.exif.PixelXDimension"] = "4032";
  image->setXmpData(xmp);
  Exiv2::IptcData iptc;
  iptc["Iptc.Application2.Caption"] = "Boats in the morning light";
  image->setIptcData(iptc);
  const Bytes icc = icc_profile();
  Exiv2::DataBuf profile(icc.data(), static_cast<long>(icc.size()));
  image->setIccProfile(profile, true);
  image->writeMetadata();
  return io_bytes(image->io());
}

Bytes with_icc_only(Bytes encoded, const char* colour_space = "RGB ", const char* make = nullptr) {
  auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
  image->readMetadata();
  if (make != nullptr) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = make;
    image->setExifData(exif);
  }
  const Bytes icc = icc_profile(colour_space);
  Exiv2::DataBuf profile(icc.data(), static_cast<long>(icc.size()));
  image->setIccProfile(profile, true);
  image->writeMetadata();
  return name_icc_profile(io_bytes(image->io()));
}

// Nothing but an orientation tag: the caption follows the orientation, and nothing else of the
// metadata changes a pixel.
Bytes with_orientation_only(Bytes encoded, uint16_t orientation) {
  auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Orientation"] = orientation;
  image->setExifData(exif);
  image->writeMetadata();
  return io_bytes(image->io());
}

struct Metadata {
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  Exiv2::IptcData iptc;
  Bytes icc;
};

Metadata read_metadata(const Bytes& bytes) {
  auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
  image->readMetadata();
  Metadata m{image->exifData(), image->xmpData(), image->iptcData(), {}};
  if (image->iccProfileDefined()) {
    m.icc.assign(image->iccProfile()->pData_, image->iccProfile()->pData_ + image->iccProfile()->size_);
  }
  return m;
}

std::string exif_text(const Exiv2::ExifData& exif, const char* key) {
  const auto found = exif.findKey(Exiv2::ExifKey(key));
  return found == exif.end() ? "<absent>" : found->toString();
}

std::string xmp_text(const Exiv2::XmpData& xmp, const char* key) {
  const auto found = xmp.findKey(Exiv2::XmpKey(key));
  return found == xmp.end() ? "<absent>" : found->toString();
}

// The pixels as stored: decoders may turn an image by its orientation tag, so the tag is
// reset first.
cv::Mat stored_pixels(Bytes bytes) {
  auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (orientation != exif.end()) {
    orientation->setValue("1");
    image->setExifData(exif);
    image->writeMetadata();
    bytes = io_bytes(image->io());
  }
  return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

struct Outcome {
  RunResult result;
  Bytes output;
};

Outcome enhance(const TempDir& dir, const std::string& input_name, const Bytes& input,
            const std::string& output_name) {
  plumo_test::write_file(dir.file(input_name), as_string(input));
  Outcome run{run_plumo({"-i", input_name, "-o", output_name}, dir.path()), {}};
  run.output = file_bytes(dir.file(output_name));
  // Every reason line names the photograph: checked here, and the name taken out, so that the
  // tests below compare the reasons alone.
  const std::string named = "plumo: " + input_name + ": ";
  std::istringstream lines(run.result.err);
  std::string reasons;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, named.size(), named) == 0) {
      line = "plumo: " + line.substr(named.size());
    } else if (line.compare(0, 7, "plumo: ") == 0) {
      ADD_FAILURE() << "a reason line without the photograph's name: " << line;
    }
    reasons += line + "\n";
  }
  run.result.err = reasons;
  return run;
}

void expect_same_pixels(const Bytes& with_metadata, const Bytes& without) {
  const cv::Mat a = stored_pixels(with_metadata);
  const cv::Mat b = stored_pixels(without);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.type(), b.type());
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
}

// ------------------------------------------------------------------ the phone photograph

struct FormatCase {
  const char* extension;
  std::string message;  // the whole of standard error
  bool keeps_iptc;
  // The EXIF travels as its own bytes, thumbnail included, wherever the output holds it as a
  // block (JPEG, PNG, WebP); a TIFF's EXIF becomes its fields, and a thumbnail there would be a
  // second page.
  bool keeps_thumbnail;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.extension; }

class PhonePhotograph : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PhonePhotograph, KeepsItsMetadataWithTheOutputsSize) {
  const FormatCase& c = GetParam();
  TempDir dir;
  const cv::Mat photo = test_photo();
  const Bytes plain = encode(".jpg", photo);
  const Outcome with = enhance(dir, "phone.jpg", with_phone_metadata(plain), std::string("out") + c.extension);
  ASSERT_EQ(with.result.status, 0) << with.result.out << with.result.err;
  EXPECT_EQ(with.result.err, c.message);

  const Metadata m = read_metadata(with.output);
  EXPECT_EQ(exif_text(m.exif, "Exif.Image.Orientation"), "6");
  EXPECT_EQ(exif_text(m.exif, "Exif.Image.Make"), "Acme");
  EXPECT_EQ(exif_text(m.exif, "Exif.Image.Model"), "Pocket 7");
  EXPECT_EQ(exif_text(m.exif, "Exif.Image.Copyright"), "A. Photographer");
  EXPECT_EQ(exif_text(m.exif, "Exif.Photo.DateTimeOriginal"), "2024:05:06 07:08:09");
  EXPECT_EQ(exif_text(m.exif, "Exif.Photo.PixelXDimension"), std::to_string(kWidth));
  EXPECT_EQ(exif_text(m.exif, "Exif.Photo.PixelYDimension"), std::to_string(kHeight));
  EXPECT_EQ(xmp_text(m.xmp, "Xmp.exif.PixelXDimension"), std::to_string(kWidth));
  if (c.keeps_thumbnail) {
    EXPECT_GT(Exiv2::ExifThumbC(m.exif).copy().size_, 0) << "the thumbnail is lost";
  } else {
    EXPECT_EQ(Exiv2::ExifThumbC(m.exif).copy().size_, 0) << "the noisy thumbnail is still there";
    for (const Exiv2::Exifdatum& datum : m.exif) {
      EXPECT_NE(datum.groupName(), "Thumbnail") << datum.key();
    }
  }
  EXPECT_EQ(xmp_text(m.xmp, "Xmp.dc.title"), "lang=\"x-default\" Harbour at dawn");
  if (c.keeps_iptc) {
    const auto caption = m.iptc.findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
    ASSERT_NE(caption, m.iptc.end());
    EXPECT_EQ(caption->toString(), "Boats in the morning light");
  }
  EXPECT_EQ(m.icc, icc_profile());

  const Outcome without =
      enhance(dir, "plain.jpg", with_orientation_only(plain, 6), std::string("plain_out") + c.extension);
  ASSERT_EQ(without.result.status, 0);
  expect_same_pixels(with.output, without.output);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PhonePhotograph,
    ::testing::Values(FormatCase{".jpg", "", true, true}, FormatCase{".png", "", true, true},
                      FormatCase{".tiff", "plumo: metadata not copied: EXIF thumbnail (a TIFF would hold it as a second image)\n",
                                 true, false},
                      FormatCase{".webp", "plumo: metadata not copied: IPTC (WebP stores none)\n", false, true}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.extension + 1); });

// PNG forbids an iCCP chunk without a profile name, and libpng then drops the profile.
std::string png_icc_profile_name(const Bytes& png) {
  const size_t at = find_png_chunk(png, "iCCP");
  if (at == 0) return "<no iCCP chunk>";
  return std::string(reinterpret_cast<const char*>(&png[at + 8]));
}

TEST(ColourProfile, PngInputKeepsItsProfileOnPngAndJpeg) {
  TempDir dir;
  const Bytes input = with_icc_only(encode(".png", test_photo()));
  for (const char* output : {"out.png", "out.jpg"}) {
    const Outcome run = enhance(dir, "in.png", input, output);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    const Metadata m = read_metadata(run.output);
    EXPECT_EQ(m.icc, icc_profile()) << output;
    EXPECT_TRUE(m.exif.empty()) << output << ": EXIF invented";
    EXPECT_TRUE(m.xmp.empty()) << output << ": XMP invented";
  }
  const std::string name = png_icc_profile_name(file_bytes(dir.file("out.png")));
  EXPECT_GE(name.size(), 1u);
  EXPECT_LE(name.size(), 79u);
}

TEST(ColourProfile, WebpProfileChunkIsTaggedForReaders) {
  TempDir dir;
  const Outcome run = enhance(dir, "in.png", with_icc_only(encode(".png", test_photo())), "out.webp");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(read_metadata(run.output).icc, icc_profile());
  // Chunks of an extended WebP: VP8X first, then the profile as ICCP.
  ASSERT_GT(run.output.size(), 42u);
  EXPECT_EQ(std::string(run.output.begin() + 12, run.output.begin() + 16), "VP8X");
  EXPECT_EQ(std::string(run.output.begin() + 30, run.output.begin() + 34), "ICCP");
}

// OpenCV's TIFF reader turns the pixels by the orientation tag whatever it is told, so the
// photograph arrives upright: the output must say so, or viewers turn it a second time. The
// tags that described the TIFF's own storage stay behind.
TEST(TiffInput, TurnedByTheReaderIsMarkedUprightAndLeavesItsStorageTags) {
  TempDir dir;
  Bytes tiff = encode(".tiff", test_photo());
  auto image = Exiv2::ImageFactory::open(tiff.data(), static_cast<long>(tiff.size()));
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  exif["Exif.Image.Orientation"] = uint16_t(6);
  exif["Exif.Image.Make"] = "Acme";
  image->setExifData(exif);
  image->writeMetadata();
  const Bytes input = io_bytes(image->io());
  // The pixels as the program reads them; today's reader turns them (a 131 x 97 photo
  // arrives 97 x 131), and a reader that keeps them as stored must keep the tag.
  const cv::Mat read = cv::imdecode(input, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  const bool turned = read.size() == cv::Size(kHeight, kWidth);
  ASSERT_TRUE(turned || read.size() == cv::Size(kWidth, kHeight)) << read.size();

  for (const char* output : {"out.jpg", "out.png", "out.webp"}) {
    const Outcome run = enhance(dir, "in.tiff", input, output);
    ASSERT_EQ(run.result.status, 0) << output << run.result.err;
    EXPECT_EQ(run.result.err, "") << output;
    const Metadata m = read_metadata(run.output);
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.Orientation"), turned ? "1" : "6") << output;
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.Make"), "Acme") << output;
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.ImageWidth"), std::to_string(read.cols)) << output;
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.ImageLength"), std::to_string(read.rows)) << output;
    for (const char* storage : {"Exif.Image.StripOffsets", "Exif.Image.StripByteCounts",
                                "Exif.Image.Compression", "Exif.Image.BitsPerSample"}) {
      EXPECT_EQ(exif_text(m.exif, storage), "<absent>") << output << ": " << storage;
    }
    EXPECT_EQ(cv::imdecode(run.output, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION).size(), read.size()) << output;
  }
}

// ------------------------------------------------------------------ what is not copied

// The output is always RGB: a grey or CMYK photograph's profile would make colour-managed
// viewers misread it, so it stays behind, and the rest still comes along.
TEST(ColourProfile, ProfileForOtherPixelsThanRgbIsLeftBehind) {
  struct Case {
    const char* name;
    Bytes input;
    const char* space;
    bool has_exif;
  };
  cv::Mat grey;
  cv::cvtColor(test_photo(), grey, cv::COLOR_BGR2GRAY);
  const Case cases[] = {
      {"grey JPEG with EXIF", with_icc_only(encode(".jpg", grey), "GRAY", "Acme"), "GRAY", true},
      {"CMYK profile alone", with_icc_only(encode(".jpg", test_photo()), "CMYK"), "CMYK", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Outcome run = enhance(dir, "in.jpg", c.input, "out.jpg");
    ASSERT_EQ(run.result.status, 0) << c.name << run.result.err;
    EXPECT_EQ(run.result.err, "plumo: metadata not copied: ICC profile (for " + std::string(c.space) +
                                  " pixels, the output's are RGB)\n")
        << c.name;
    const Metadata m = read_metadata(run.output);
    EXPECT_TRUE(m.icc.empty()) << c.name;
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.Make"), c.has_exif ? "Acme" : "<absent>") << c.name;
  }
}

// A JPEG with an APP1 EXIF segment of `payload` right after the start marker, and after it
// an ICC profile and an XMP packet that are sound.
Bytes jpeg_with_exif_segment(const std::string& payload) {
  const Bytes plain = encode(".jpg", test_photo());
  auto image = Exiv2::ImageFactory::open(plain.data(), static_cast<long>(plain.size()));
  image->readMetadata();
  Exiv2::XmpData xmp;
  xmp["Xmp.dc.title"] = "Harbour at dawn";
  image->setXmpData(xmp);
  const Bytes icc = icc_profile();
  Exiv2::DataBuf profile(icc.data(), static_cast<long>(icc.size()));
  image->setIccProfile(profile, true);
  image->writeMetadata();
  const Bytes sound = io_bytes(image->io());
  Bytes out(sound.begin(), sound.begin() + 2);
  const std::string segment = std::string("Exif\0\0", 6) + payload;
  const size_t length = segment.size() + 2;
  out.insert(out.end(), {0xff, 0xe1, static_cast<unsigned char>(length >> 8),
                         static_cast<unsigned char>(length & 0xff)});
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), sound.begin() + 2, sound.end());
  return out;
}

struct CorruptCase {
  const char* name;
  std::string payload;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptExif : public ::testing::TestWithParam<CorruptCase> {};

// A broken EXIF block used to take every other block with it. A JPEG output holds it as it
// stands, and the line says it was not understood; a PNG's eXIf chunk takes only a TIFF
// structure, so there it is left out and named.
TEST_P(CorruptExif, IsKeptOrLeftOutAloneAndNamedOnOneLine) {
  TempDir dir;
  for (const char* output : {"out.jpg", "out.png"}) {
    const bool jpeg = std::string(output) == "out.jpg";
    const Outcome run = enhance(dir, "in.jpg", jpeg_with_exif_segment(GetParam().payload), output);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    const std::string prefix = jpeg ? "plumo: metadata copied as it stands: EXIF (" : "plumo: metadata not copied: EXIF (";
    EXPECT_EQ(run.result.err.compare(0, prefix.size(), prefix), 0) << run.result.err;
    EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1) << run.result.err;
    if (!jpeg) {
      EXPECT_EQ(run.result.err, prefix + "not a TIFF structure)\n");
    }
    EXPECT_NE(run.result.out.find("finished in"), std::string::npos);
    EXPECT_EQ(holds(run.output, GetParam().payload), jpeg) << output;
    if (jpeg) {
      // The library refuses the whole JPEG for the copied EXIF: the other blocks are found as bytes.
      const Bytes icc = icc_profile();
      EXPECT_TRUE(holds(run.output, std::string(icc.begin(), icc.end())));
      EXPECT_TRUE(holds(run.output, "Harbour at dawn"));
      EXPECT_EQ(cv::imdecode(run.output, cv::IMREAD_COLOR).size(), cv::Size(kWidth, kHeight));
    } else {
      const Metadata m = read_metadata(run.output);
      EXPECT_EQ(m.icc, icc_profile());
      EXPECT_EQ(xmp_text(m.xmp, "Xmp.dc.title"), "lang=\"x-default\" Harbour at dawn");
      const Outcome plain = enhance(dir, "plain.jpg", encode(".jpg", test_photo()), "plain_out.png");
      EXPECT_EQ(cv::norm(cv::imdecode(run.output, cv::IMREAD_UNCHANGED), cv::imdecode(plain.output, cv::IMREAD_UNCHANGED),
                         cv::NORM_INF),
                0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, CorruptExif,
    ::testing::Values(
        CorruptCase{"NoTiffHeader", std::string(40, 'Z')},
        CorruptCase{"DirectoryOfImpossibleSize",
                    std::string("II*\0\x08\0\0\0\xff\x7f", 10) + std::string(20, '\1')}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

struct PlainFormat {
  const char* extension;
  const char* name;
};

class FormatWithoutMetadata : public ::testing::TestWithParam<PlainFormat> {};

TEST_P(FormatWithoutMetadata, GetsThePixelsAndOneLine) {
  TempDir dir;
  const std::string output = std::string("out") + GetParam().extension;
  const Outcome with = enhance(dir, "phone.jpg", with_phone_metadata(encode(".jpg", test_photo())), output);
  ASSERT_EQ(with.result.status, 0) << with.result.err;
  EXPECT_EQ(with.result.err, std::string("plumo: metadata not copied: EXIF, IPTC, XMP, ICC profile (") +
                                GetParam().name + " stores none)\n");
  const Outcome without = enhance(dir, "plain.jpg", encode(".jpg", test_photo()), "plain_" + output);
  ASSERT_EQ(without.result.status, 0);
  EXPECT_EQ(without.result.err, "") << "a photograph without metadata has nothing to report";
  EXPECT_EQ(with.output, without.output);
  EXPECT_EQ(cv::imdecode(with.output, cv::IMREAD_UNCHANGED).size(), cv::Size(kWidth, kHeight));
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatWithoutMetadata,
                         ::testing::Values(PlainFormat{".bmp", "BMP"}, PlainFormat{".ppm", "PNM"}),
                         [](const ::testing::TestParamInfo<PlainFormat>& info) {
                           return std::string(info.param.extension + 1);
                         });

std::set<std::string> exif_keys(const Bytes& bytes) {
  std::set<std::string> keys;
  for (const Exiv2::Exifdatum& datum : read_metadata(bytes).exif) keys.insert(datum.key());
  return keys;
}

// Without metadata in, the output holds only what the encoder itself writes.
TEST(NoMetadata, NothingIsInvented) {
  TempDir dir;
  for (const char* input : {"in.png", "in.jpg"}) {
    const Bytes bytes = encode(input + 2, test_photo());
    for (const char* output : {"out.jpg", "out.png", "out.tiff", "out.webp"}) {
      const Outcome run = enhance(dir, input, bytes, output);
      ASSERT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_EQ(run.result.err, "") << input << " to " << output;
      const Metadata m = read_metadata(run.output);
      EXPECT_TRUE(m.xmp.empty()) << input << " to " << output;
      EXPECT_TRUE(m.iptc.empty()) << input << " to " << output;
      EXPECT_TRUE(m.icc.empty()) << input << " to " << output;
      const Bytes reencoded = encode(output + 3, cv::imdecode(run.output, cv::IMREAD_UNCHANGED));
      EXPECT_EQ(exif_keys(run.output), exif_keys(reencoded)) << input << " to " << output;
    }
  }
}

}  // namespace

namespace {

// ------------------------------------------------------------------ an XMP packet that does not parse

// What seven of eighteen camera JPEGs of a wallpaper package carry: one property given twice,
// which the XMP toolkit refuses ("Duplicate property or field node").
const std::string duplicate_property_packet =
    "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"><xmp:Rating>3</xmp:Rating><xmp:Rating>4</xmp:Rating>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// A camera JPEG: EXIF, an ICC profile, and the packet above as its XMP, byte for byte.
Bytes camera_jpeg_with_bad_xmp() {
  Bytes jpeg = encode(".jpg", test_photo());
  auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Acme";
  exif["Exif.Photo.DateTimeOriginal"] = "2019:03:04 05:06:07";
  image->setExifData(exif);
  const Bytes icc = icc_profile();
  Exiv2::DataBuf profile(icc.data(), static_cast<long>(icc.size()));
  image->setIccProfile(profile, true);
  image->writeMetadata();
  // The library refuses a packet it cannot parse: its segment is put in by hand.
  const Bytes sound = io_bytes(image->io());
  const std::string segment = std::string("http://ns.adobe.com/xap/1.0/", 29) + duplicate_property_packet;
  Bytes out(sound.begin(), sound.begin() + 2);
  out.insert(out.end(), {0xff, 0xe1, static_cast<unsigned char>((segment.size() + 2) >> 8),
                         static_cast<unsigned char>(segment.size() + 2)});
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), sound.begin() + 2, sound.end());
  return out;
}

struct BadXmpCase {
  const char* extension;
  std::string message;
  bool xmp_kept;
};

void PrintTo(const BadXmpCase& c, std::ostream* os) { *os << c.extension; }

class BadXmpPacket : public ::testing::TestWithParam<BadXmpCase> {};

// The packet used to take the EXIF and the profile with it.
TEST_P(BadXmpPacket, KeepsExifAndProfileAndCarriesThePacketAsItStands) {
  const BadXmpCase& c = GetParam();
  TempDir dir;
  const Bytes input = camera_jpeg_with_bad_xmp();
  ASSERT_TRUE(holds(input, duplicate_property_packet));
  const Outcome run = enhance(dir, "camera.jpg", input, std::string("out") + c.extension);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, c.message);
  const Metadata m = read_metadata(run.output);
  EXPECT_EQ(exif_text(m.exif, "Exif.Image.Make"), "Acme");
  EXPECT_EQ(exif_text(m.exif, "Exif.Photo.DateTimeOriginal"), "2019:03:04 05:06:07");
  EXPECT_EQ(m.icc, icc_profile());
  EXPECT_EQ(holds(run.output, duplicate_property_packet), c.xmp_kept);
}

const std::string carried_unparsed =
    "plumo: metadata copied as it stands: XMP (duplicate property or field node)\n";

INSTANTIATE_TEST_SUITE_P(
    Formats, BadXmpPacket,
    ::testing::Values(BadXmpCase{".jpg", carried_unparsed, true}, BadXmpCase{".png", carried_unparsed, true},
                      BadXmpCase{".webp", carried_unparsed, true},
                      BadXmpCase{".tiff", carried_unparsed, true}),
    [](const ::testing::TestParamInfo<BadXmpCase>& info) { return std::string(info.param.extension + 1); });

// ------------------------------------------------------------------ resolution

// OpenCV's JPEG encoder writes a JFIF segment first: its units and densities are patched.
Bytes jpeg_with_density(int units, int x, int y) {
  Bytes jpeg = encode(".jpg", test_photo());
  if (jpeg[3] != 0xe0 || std::memcmp(&jpeg[6], "JFIF", 4) != 0) std::abort();
  jpeg[13] = static_cast<unsigned char>(units);
  jpeg[14] = static_cast<unsigned char>(x >> 8);
  jpeg[15] = static_cast<unsigned char>(x);
  jpeg[16] = static_cast<unsigned char>(y >> 8);
  jpeg[17] = static_cast<unsigned char>(y);
  return jpeg;
}

Bytes png_with_physical_size(uint32_t x_per_metre, uint32_t y_per_metre) {
  Bytes png = encode(".png", test_photo());
  Bytes chunk;
  append_be32(chunk, 9);
  chunk.insert(chunk.end(), {'p', 'H', 'Y', 's'});
  append_be32(chunk, x_per_metre);
  append_be32(chunk, y_per_metre);
  chunk.push_back(1);
  append_be32(chunk, ::crc32(0L, chunk.data() + 4, chunk.size() - 4));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

Bytes jpeg_with_exif_resolution(uint32_t dpi) {
  Bytes jpeg = encode(".jpg", test_photo());
  auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.XResolution"] = Exiv2::URational(dpi, 1);
  exif["Exif.Image.YResolution"] = Exiv2::URational(dpi, 1);
  exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
  image->setExifData(exif);
  image->writeMetadata();
  return io_bytes(image->io());
}

// The resolution as the output's own fields give it: "units x y" with units "in" or "cm".
std::string output_resolution(const Bytes& bytes) {
  char text[64] = "<none>";
  if (bytes.size() > 18 && bytes[0] == 0xff && bytes[3] == 0xe0) {
    const int units = bytes[13];
    std::snprintf(text, sizeof text, "%s %d %d", units == 1 ? "in" : units == 2 ? "cm" : "none",
                  (bytes[14] << 8) | bytes[15], (bytes[16] << 8) | bytes[17]);
  } else if (bytes.size() > 8 && bytes[0] == 0x89) {
    const size_t at = find_png_chunk(bytes, "pHYs");
    if (at == 0 || bytes[at + 16] != 1) return "<none>";
    // Per metre back to per inch, as a viewer shows it.
    std::snprintf(text, sizeof text, "in %.0f %.0f", chunk_length(bytes, at + 8) * 0.0254,
                  chunk_length(bytes, at + 12) * 0.0254);
  } else if (bytes.size() > 4 && (bytes[0] == 'I' || bytes[0] == 'M')) {
    const Metadata m = read_metadata(bytes);
    const std::string unit = exif_text(m.exif, "Exif.Image.ResolutionUnit");
    std::snprintf(text, sizeof text, "%s %s %s", unit == "2" ? "in" : unit == "3" ? "cm" : unit.c_str(),
                  exif_text(m.exif, "Exif.Image.XResolution").c_str(),
                  exif_text(m.exif, "Exif.Image.YResolution").c_str());
  } else if (bytes.size() > 54 && bytes[0] == 'B') {
    const auto le32 = [&](size_t at) {
      return uint32_t(bytes[at]) | (uint32_t(bytes[at + 1]) << 8) | (uint32_t(bytes[at + 2]) << 16) |
             (uint32_t(bytes[at + 3]) << 24);
    };
    std::snprintf(text, sizeof text, "in %.0f %.0f", le32(38) * 0.0254, le32(42) * 0.0254);
  }
  return text;
}

struct ResolutionCase {
  const char* name;
  Bytes input;
  const char* input_name;
  const char* output;
  std::string expected;
};

// A 256-dpi photograph used to come out with "no units, 1 x 1".
TEST(Resolution, IsKeptOnEveryOutputFormatThatStoresIt) {
  const ResolutionCase cases[] = {
      {"300 dpi JPEG to JPEG", jpeg_with_density(1, 300, 300), "in.jpg", "out.jpg", "in 300 300"},
      {"300 dpi JPEG to PNG", jpeg_with_density(1, 300, 300), "in.jpg", "out.png", "in 300 300"},
      {"300 dpi JPEG to TIFF", jpeg_with_density(1, 300, 300), "in.jpg", "out.tiff", "in 300/1 300/1"},
      {"300 dpi JPEG to BMP", jpeg_with_density(1, 300, 300), "in.jpg", "out.bmp", "in 300 300"},
      {"unequal densities", jpeg_with_density(1, 256, 128), "in.jpg", "out.jpg", "in 256 128"},
      {"per centimetre stays so", jpeg_with_density(2, 118, 118), "in.jpg", "out.jpg", "cm 118 118"},
      {"per centimetre to TIFF", jpeg_with_density(2, 118, 118), "in.jpg", "out.tiff", "cm 118/1 118/1"},
      {"PNG at 300 dpi to JPEG", png_with_physical_size(11811, 11811), "in.png", "out.jpg", "in 300 300"},
      {"EXIF alone to PNG", jpeg_with_exif_resolution(240), "in.jpg", "out.png", "in 240 240"},
      {"no resolution: the encoder's own", jpeg_with_density(0, 1, 1), "in.jpg", "out.jpg", "none 1 1"},
  };
  for (const ResolutionCase& c : cases) {
    TempDir dir;
    const Outcome run = enhance(dir, c.input_name, c.input, c.output);
    ASSERT_EQ(run.result.status, 0) << c.name << ": " << run.result.err;
    EXPECT_EQ(run.result.err, "") << c.name;
    EXPECT_EQ(output_resolution(run.output), c.expected) << c.name;
    EXPECT_FALSE(cv::imdecode(run.output, cv::IMREAD_UNCHANGED).empty()) << c.name;
  }
}

// ------------------------------------------------------------------ the comment

// The comment on an output: a PNG's "Comment" text chunk, what Exiv2 reads of any other.
std::string output_comment(const Bytes& output) {
  const size_t at = find_png_chunk(output, "tEXt");
  if (at != 0) {
    const std::string data(output.begin() + at + 8, output.begin() + at + 8 + chunk_length(output, at));
    const std::string keyword("Comment\0", 8);
    return data.compare(0, 8, keyword) == 0 ? data.substr(8) : "<another text chunk>";
  }
  auto image = Exiv2::ImageFactory::open(output.data(), static_cast<long>(output.size()));
  image->readMetadata();
  return image->comment();
}

TEST(Comment, TravelsToFormatsWithOneAndIsNamedWhereThereIsNone) {
  Bytes jpeg = encode(".jpg", test_photo());
  auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
  image->readMetadata();
  image->setComment("Taken from the pier");
  image->writeMetadata();
  const Bytes input = io_bytes(image->io());
  struct Case {
    const char* output;
    std::string message;
    std::string comment;
  };
  const Case cases[] = {
      {"out.jpg", "", "Taken from the pier"},
      {"out.png", "", "Taken from the pier"},
      {"out.tiff", "plumo: metadata not copied: comment (TIFF stores none)\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Outcome run = enhance(dir, "in.jpg", input, c.output);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, c.message) << c.output;
    EXPECT_EQ(output_comment(run.output), c.comment) << c.output;
  }
  // A PNG's comment is read again from its own chunk.
  TempDir dir;
  const Outcome png = enhance(dir, "in.jpg", input, "out.png");
  const Outcome again = enhance(dir, "out.png", png.output, "again.jpg");
  ASSERT_EQ(again.result.status, 0) << again.result.err;
  EXPECT_EQ(output_comment(again.output), "Taken from the pier");
}

}  // namespace

namespace {

// The README tells what a WebP output keeps; a phone photograph's blocks show whether it does.
TEST(Readme, SaysWhatAWebpOutputKeeps) {
  const std::string readme = plumo_test::read_file(std::string(PLUMO_SOURCE_DIR) + "/README.md");
  std::string flat;
  for (char c : readme) flat += (c == '\n' || c == ' ') ? (flat.empty() || flat.back() == ' ' ? "" : " ") : std::string(1, c);
  ASSERT_NE(flat.find("WebP keeps EXIF, XMP and the profile but stores no IPTC"), std::string::npos);
  TempDir dir;
  const Outcome run = enhance(dir, "phone.jpg", with_phone_metadata(encode(".jpg", test_photo())), "out.webp");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const Metadata m = read_metadata(run.output);
  EXPECT_EQ(exif_text(m.exif, "Exif.Image.Make"), "Acme");
  EXPECT_EQ(xmp_text(m.xmp, "Xmp.dc.title"), "lang=\"x-default\" Harbour at dawn");
  EXPECT_EQ(m.icc, icc_profile());
  EXPECT_TRUE(m.iptc.empty());
}

}  // namespace

// ------------------------------------------------------------------ what a hostile file can make it print or copy

namespace {

// An extended WebP of `simple`'s pixels (a "RIFF....WEBPVP8 " file) with `icc` as its ICCP
// chunk, as a careful writer lays it out.
Bytes webp_with_icc(const Bytes& simple, const Bytes& icc, int width, int height) {
  const auto le32 = [](Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  const auto le24 = [](Bytes& out, uint32_t value) {
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  le32(body, 10);
  body.insert(body.end(), {0x20, 0, 0, 0});  // the ICC flag
  le24(body, static_cast<uint32_t>(width - 1));
  le24(body, static_cast<uint32_t>(height - 1));
  body.insert(body.end(), {'I', 'C', 'C', 'P'});
  le32(body, static_cast<uint32_t>(icc.size()));
  body.insert(body.end(), icc.begin(), icc.end());
  if (icc.size() % 2 != 0) body.push_back(0);
  body.insert(body.end(), simple.begin() + 12, simple.end());
  Bytes out = {'R', 'I', 'F', 'F'};
  le32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `encoded` with `icc` put in as its profile by the library, unchecked, as a careless
// writer would; WebP by hand (the library mistags the chunk).
Bytes with_raw_icc(const Bytes& encoded, const std::string& extension, const Bytes& icc) {
  if (extension == ".webp") return webp_with_icc(encoded, icc, kWidth, kHeight);
  auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
  image->readMetadata();
  Exiv2::DataBuf profile(icc.data(), static_cast<long>(icc.size()));
  image->setIccProfile(profile, false);
  image->writeMetadata();
  return name_icc_profile(io_bytes(image->io()));
}

// Blocks that only look like profiles.
std::vector<std::pair<const char*, Bytes>> false_profiles() {
  Bytes short_run;
  append_be32(short_run, 40);  // a length word that matches, then nothing of a profile
  while (short_run.size() < 40) short_run.push_back(static_cast<unsigned char>(short_run.size() * 7));
  Bytes wrong_size = icc_profile();
  wrong_size[2] = 0x03;  // 768 said, 512 there
  Bytes no_signature = icc_profile();
  std::memcpy(&no_signature[36], "xxxx", 4);
  return {{"short run", short_run}, {"size field", wrong_size}, {"no acsp", no_signature}};
}

// A block that is no profile used to be copied: the output PNG then made libpng warn ("iCCP:
// too short") and a WebP held two VP8X chunks. The output is read again by a second run, whose
// standard error then holds any warning of its decoder (the first run's may hold the input
// decoder's own, for a PNG input).
TEST(ColourProfile, BlockThatIsNoProfileIsLeftOutOfEveryOutput) {
  const std::string reason = "plumo: metadata not copied: ICC profile (not a valid profile)\n";
  const std::pair<const char*, const char*> roads[] = {
      {".jpg", "out.jpg"}, {".jpg", "out.png"}, {".jpg", "out.tiff"}, {".jpg", "out.webp"},
      {".png", "out.png"}, {".png", "out.webp"}, {".webp", "out.png"}, {".webp", "out.tiff"}};
  for (const auto& profile : false_profiles()) {
    for (const auto& road : roads) {
      if (road.first != std::string(".jpg") && profile.first != std::string("short run")) continue;
      TempDir dir;
      const std::string input_name = std::string("in") + road.first;
      const Bytes input = with_raw_icc(encode(road.first, test_photo()), road.first, profile.second);
      ASSERT_TRUE(holds(input, road.first == std::string(".webp") ? "ICCP" : "ICC")) << road.first;
      const Outcome run = enhance(dir, input_name, input, road.second);
      const std::string label = std::string(profile.first) + ": " + input_name + " to " + road.second;
      ASSERT_EQ(run.result.status, 0) << label << run.result.err;
      const std::string& err = run.result.err;
      EXPECT_TRUE(err.size() >= reason.size() && err.compare(err.size() - reason.size(), reason.size(), reason) == 0)
          << label << ": " << err;
      const RunResult again = run_plumo({"-i", road.second, "-o", std::string("again") + road.first}, dir.path());
      EXPECT_EQ(again.status, 0) << label;
      EXPECT_EQ(again.err, "") << label;
      EXPECT_TRUE(read_metadata(run.output).icc.empty()) << label;
      for (const char* chunk : {"iCCP", "ICCP"}) EXPECT_FALSE(holds(run.output, chunk)) << label;
    }
  }
}

// An ICC profile whose colour space is the bytes ESC [ 2 J used to clear the terminal.
TEST(ReasonLine, ProfileFieldWithAnEscapeIsPrintedEscaped) {
  TempDir dir;
  const Outcome run = enhance(dir, "in.jpg", with_icc_only(encode(".jpg", test_photo()), "\x1b[2J"), "out.jpg");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "plumo: metadata not copied: ICC profile (for \\x1b[2J pixels, the output's are RGB)\n");
}

// A TIFF with EXIF (make, artist, orientation) and XMP, whose first directory's `tag` entry is
// then rewritten in place as the bytes given.
struct EntryBytes {
  uint16_t tag, type;
  uint32_t count, value;
};

Bytes tiff_with_entry(uint16_t tag, const EntryBytes& entry) {
  Bytes tiff = encode(".tiff", test_photo());
  auto image = Exiv2::ImageFactory::open(tiff.data(), static_cast<long>(tiff.size()));
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  exif["Exif.Image.Make"] = "Acme";
  exif["Exif.Image.Artist"] = "A. Photographer";
  exif["Exif.Image.Orientation"] = uint16_t(1);
  image->setExifData(exif);
  Exiv2::XmpData xmp;
  xmp["Xmp.dc.title"] = "Harbour at dawn";
  image->setXmpData(xmp);
  image->writeMetadata();
  Bytes out = io_bytes(image->io());
  if (out[0] != 'I') std::abort();  // Exiv2 keeps OpenCV's little-endian order
  const auto le16 = [&](size_t at) { return uint16_t(out[at] | (out[at + 1] << 8)); };
  const auto put = [&](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  const size_t directory = out[4] | (out[5] << 8) | (out[6] << 16) | (size_t(out[7]) << 24);
  for (size_t i = 0; i < le16(directory); ++i) {
    const size_t at = directory + 2 + 12 * i;
    if (le16(at) != tag) continue;
    put(at, entry.tag, 2);
    put(at + 2, entry.type, 2);
    put(at + 4, entry.count, 4);
    put(at + 8, entry.value, 4);
    return out;
  }
  std::abort();
}

// Every directory of the TIFF, as libtiff reads it; the first error it reported, or "".
std::string libtiff_error;

void keep_libtiff_error(const char* module, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  if (libtiff_error.empty()) libtiff_error = std::string(module != nullptr ? module : "") + ": " + text;
}

std::string libtiff_read_error(const std::string& path) {
  libtiff_error.clear();
  const TIFFErrorHandler before = TIFFSetErrorHandler(keep_libtiff_error);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff != nullptr) {
    while (TIFFReadDirectory(tiff) == 1) {
    }
    TIFFClose(tiff);
  } else if (libtiff_error.empty()) {
    libtiff_error = "not opened";
  }
  TIFFSetErrorHandler(before);
  return libtiff_error;
}

// 18 of 1500 mutated TIFFs carried entries of invalid type or an orientation of 0 into outputs
// that libtiff reports errors on; and an EXIF fault in a TIFF was named as the XMP's.
TEST(TiffInput, EntryThatNoReaderTakesIsLeftOutAndNamedAsTheExifs) {
  struct Case {
    const char* name;
    Bytes input;
    std::string reason;
  };
  const Case cases[] = {
      {"entry 0 of type 0 out of bounds", tiff_with_entry(0x010f, {0, 0, 0xffff, 0x007f7f7f}),
       "plumo: metadata not copied: EXIF (1 entry of invalid type or value left out), EXIF (offset of "
       "directory Image, entry 0x0000 is out of bounds: Offset = 0x007f7f7f; truncating the entry)\n"},
      {"make of type 99", tiff_with_entry(0x010f, {0x010f, 99, 4, 0x656d6341}),
       "plumo: metadata not copied: EXIF (1 entry of invalid type or value left out)\n"},
      {"orientation 0", tiff_with_entry(0x0112, {0x0112, 3, 1, 0}),
       "plumo: metadata not copied: EXIF (1 entry of invalid type or value left out)\n"},
  };
  for (const Case& c : cases) {
    for (const char* output : {"out.tiff", "out.jpg"}) {
      TempDir dir;
      const Outcome run = enhance(dir, "in.tiff", c.input, output);
      ASSERT_EQ(run.result.status, 0) << c.name << run.result.err;
      const std::string& err = run.result.err;
      // The input's reader may warn of the unknown tag before; the reason line is the last.
      EXPECT_TRUE(err.size() >= c.reason.size() && err.compare(err.size() - c.reason.size(), c.reason.size(), c.reason) == 0)
          << c.name << " to " << output << ": " << err;
      EXPECT_EQ(err.find("XMP"), std::string::npos) << c.name;
      const Metadata m = read_metadata(run.output);
      EXPECT_EQ(exif_text(m.exif, "Exif.Image.Artist"), "A. Photographer") << c.name << " to " << output;
      EXPECT_EQ(xmp_text(m.xmp, "Xmp.dc.title"), "lang=\"x-default\" Harbour at dawn") << c.name;
      if (std::string(output) == "out.tiff") {
        EXPECT_EQ(libtiff_read_error(dir.file(output)), "") << c.name;
      }
    }
  }
}

// Every reason passes the reason line, which escapes what came from the file: a library's
// message that quotes the file, a tag's value, a profile's field.
TEST(ReasonLine, EscapesWhatTheFileWrote) {
  using plumo::metadata_detail::Drop;
  EXPECT_EQ(plumo::metadata_detail::reason_line({Drop{"EXIF", "entry \x1b]0;title\x07 refused"},
                                                 Drop{"", "unreadable (\x9b\xff)"}}),
            "EXIF (entry \\x1b]0;title\\x07 refused), unreadable (\\x9b\\xff)");
  const std::string long_reason(4000, 'a');
  EXPECT_LT(plumo::metadata_detail::reason_line({Drop{"XMP", long_reason}}).size(), 300u);
}

// A PNG whose iCCP chunk holds an RGB profile of `size` bytes (mostly zeros: the chunk is small).
Bytes png_with_profile_of_size(uint32_t size) {
  Bytes icc = icc_profile();
  icc.resize(size, 0);
  icc[0] = static_cast<unsigned char>(size >> 24);
  icc[1] = static_cast<unsigned char>(size >> 16);
  icc[2] = static_cast<unsigned char>(size >> 8);
  icc[3] = static_cast<unsigned char>(size);
  uLongf packed_size = compressBound(icc.size());
  Bytes packed(packed_size);
  if (compress2(packed.data(), &packed_size, icc.data(), icc.size(), 9) != Z_OK) std::abort();
  packed.resize(packed_size);
  Bytes chunk;
  const std::string name("ICC profile\0\0", 13);
  append_be32(chunk, static_cast<uint32_t>(name.size() + packed.size()));
  chunk.insert(chunk.end(), {'i', 'C', 'C', 'P'});
  chunk.insert(chunk.end(), name.begin(), name.end());
  chunk.insert(chunk.end(), packed.begin(), packed.end());
  append_be32(chunk, ::crc32(0L, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
  Bytes png = encode(".png", test_photo());
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// A profile of over 16 MB in a PNG was dropped without a word.
TEST(ColourProfile, ProfileOver16MbInAPngIsNamed) {
  TempDir dir;
  const Outcome run = enhance(dir, "in.png", png_with_profile_of_size((16u << 20) + 4096), "out.png");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const std::string reason = "plumo: metadata not copied: ICC profile (over 16 MB, more than is read from a PNG)\n";
  const std::string& err = run.result.err;
  EXPECT_TRUE(err.size() >= reason.size() && err.compare(err.size() - reason.size(), reason.size(), reason) == 0) << err;
  EXPECT_TRUE(read_metadata(run.output).icc.empty());
}

}  // namespace

// ------------------------------------------------------------------ a TIFF's colour and rights fields

namespace {

// A TIFF as a raw converter writes one (uncompressed, one strip, `bits` per sample) with the
// fields that describe the photograph's colour, origin and rights, three distinct transfer
// curves among them.
Bytes converter_tiff(const TempDir& dir, int bits, const std::string& description = "Harbour at dawn") {
  const std::string path = dir.file(bits == 8 ? "made8.tiff" : "made16.tiff");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) std::abort();
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kHeight);
  float white[2] = {0.3127f, 0.329f};
  float primaries[6] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f};
  TIFFSetField(tiff, TIFFTAG_WHITEPOINT, white);
  TIFFSetField(tiff, TIFFTAG_PRIMARYCHROMATICITIES, primaries);
  const size_t codes = size_t(1) << bits;
  std::vector<uint16_t> curves(3 * codes);
  for (size_t i = 0; i < curves.size(); ++i) {
    const double x = static_cast<double>(i % codes) / static_cast<double>(codes - 1);
    curves[i] = static_cast<uint16_t>(std::lround(65535 * std::pow(x, 1.8 + 0.2 * static_cast<double>(i / codes))));
  }
  TIFFSetField(tiff, TIFFTAG_TRANSFERFUNCTION, &curves[0], &curves[codes], &curves[2 * codes]);
  TIFFSetField(tiff, TIFFTAG_ARTIST, "A. Photographer");
  TIFFSetField(tiff, TIFFTAG_COPYRIGHT, "(c) 2026 A. Photographer");
  TIFFSetField(tiff, TIFFTAG_PAGENUMBER, 2, 5);
  TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, "harbour.cr3");
  TIFFSetField(tiff, TIFFTAG_MAKE, "Canon");
  TIFFSetField(tiff, TIFFTAG_MODEL, "EOS R5");
  TIFFSetField(tiff, TIFFTAG_HOSTCOMPUTER, "darkroom");
  TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  const cv::Mat photo = test_photo();
  std::vector<unsigned char> row(static_cast<size_t>(kWidth) * 3 * (bits / 8));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth * 3; ++x) {
      const unsigned char value = photo.at<cv::Vec3b>(y, x / 3)[2 - x % 3];
      if (bits == 8) {
        row[x] = value;
      } else {
        row[2 * x] = value;  // little-endian host words of value * 257
        row[2 * x + 1] = value;
      }
    }
    if (TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) != 1) std::abort();
  }
  TIFFClose(tiff);
  return file_bytes(path);
}

const char* const photograph_fields[] = {
    "Exif.Image.WhitePoint", "Exif.Image.PrimaryChromaticities", "Exif.Image.TransferFunction",
    "Exif.Image.Artist",     "Exif.Image.Copyright",             "Exif.Image.PageNumber",
    "Exif.Image.DocumentName", "Exif.Image.Make",                "Exif.Image.Model",
    "Exif.Image.HostComputer", "Exif.Image.ImageDescription"};

const char* const storage_fields[] = {"Exif.Image.Compression",   "Exif.Image.BitsPerSample",
                                      "Exif.Image.SamplesPerPixel", "Exif.Image.PhotometricInterpretation",
                                      "Exif.Image.PlanarConfiguration", "Exif.Image.RowsPerStrip",
                                      "Exif.Image.StripOffsets",  "Exif.Image.StripByteCounts"};

// Exiv2's TIFF writer takes the white point, the primaries, the transfer function and the page
// number of the file it writes, never from the EXIF it is given: a TIFF output lost them.
TEST(TiffInput, ColourAndRightsFieldsReachEveryOutputWithTheirValues) {
  TempDir dir;
  const Bytes input = converter_tiff(dir, 8);
  const Metadata in = read_metadata(input);
  ASSERT_EQ(exif_text(in.exif, "Exif.Image.Compression"), "1");  // not the TIFF output's own
  for (const char* output : {"out.tiff", "out.jpg", "out.png", "out.webp"}) {
    const Outcome run = enhance(dir, "in.tiff", input, output);
    ASSERT_EQ(run.result.status, 0) << output << run.result.err;
    EXPECT_EQ(run.result.err, "") << output;
    const Metadata m = read_metadata(run.output);
    for (const char* key : photograph_fields) {
      ASSERT_NE(exif_text(in.exif, key), "<absent>") << key;
      EXPECT_EQ(exif_text(m.exif, key), exif_text(in.exif, key)) << key << " on " << output;
    }
    // What describes the storage is the output's own: as its encoder writes it without metadata.
    const Metadata own = read_metadata(encode(output + 3, cv::imdecode(run.output, cv::IMREAD_UNCHANGED)));
    for (const char* key : storage_fields) {
      if (std::string(key).find("Strip") != std::string::npos && std::string(output) == "out.tiff") continue;
      EXPECT_EQ(exif_text(m.exif, key), exif_text(own.exif, key)) << key << " on " << output;
    }
    if (std::string(output) == "out.tiff") {
      EXPECT_EQ(libtiff_read_error(dir.file(output)), "");
      TIFF* tiff = TIFFOpen(dir.file(output).c_str(), "r");
      ASSERT_NE(tiff, nullptr);
      float* white = nullptr;
      uint16_t page = 0, pages = 0;
      EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_WHITEPOINT, &white), 1);
      if (white != nullptr) {
        EXPECT_FLOAT_EQ(white[0], 0.3127f);
      }
      EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &pages), 1);
      EXPECT_EQ(page * 10 + pages, 25);
      TIFFClose(tiff);
    }
  }
}

// A 16-bit TIFF's transfer function holds 65536 values a curve: too large for a JPEG's EXIF
// (it was dropped without a word) and for no 8-bit output's samples. Each output gets the
// curves at the codes its samples stand for, and the reason line says so.
TEST(TiffInput, SixteenBitTransferFunctionIsSampledForTheOutputAndNamed) {
  TempDir dir;
  const Bytes input = converter_tiff(dir, 16);
  const Metadata in = read_metadata(input);
  const auto in_function = in.exif.findKey(Exiv2::ExifKey("Exif.Image.TransferFunction"));
  ASSERT_NE(in_function, in.exif.end());
  ASSERT_EQ(in_function->count(), 3 * 65536);
  for (const char* output : {"out.tiff", "out.jpg", "out.png", "out.webp"}) {
    const Outcome run = enhance(dir, "in.tiff", input, output);
    ASSERT_EQ(run.result.status, 0) << output << run.result.err;
    EXPECT_EQ(run.result.err,
              "plumo: metadata not copied: EXIF (transfer function for 16-bit samples sampled at the output's 8-bit ones)\n")
        << output;
    const Metadata m = read_metadata(run.output);
    const auto function = m.exif.findKey(Exiv2::ExifKey("Exif.Image.TransferFunction"));
    ASSERT_NE(function, m.exif.end()) << output;
    ASSERT_EQ(function->count(), 3 * 256) << output;
    for (long curve = 0; curve < 3; ++curve) {
      for (long code : {0L, 1L, 128L, 254L, 255L}) {
        EXPECT_EQ(function->toLong(curve * 256 + code), in_function->toLong(curve * 65536 + code * 257))
            << output << " curve " << curve << " code " << code;
      }
    }
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.WhitePoint"), exif_text(in.exif, "Exif.Image.WhitePoint")) << output;
    if (std::string(output) == "out.tiff") {
      EXPECT_EQ(libtiff_read_error(dir.file(output)), "");
    }
  }
}

// Exiv2's EXIF encoder leaves out each entry over 20 kB when the whole is over 64 kB, and said
// so only in its log: a TIFF's long description was lost without a word on every output. A
// PNG's and a WebP's EXIF chunk hold it whole; a JPEG's one segment cannot, and says so.
TEST(TiffInput, LongDescriptionStaysOnTiffAndIsNamedWhereTheEncoderLeavesItOut) {
  TempDir dir;
  const std::string description(100000, 'd');
  const Bytes input = converter_tiff(dir, 8, description);
  const std::string reason = "plumo: metadata not copied: EXIF (1 entry over 20 kB left out, as the EXIF was over 64 kB)\n";
  struct Case {
    const char* output;
    bool kept;
  };
  for (const Case& c : {Case{"out.tiff", true}, Case{"out.jpg", false}, Case{"out.png", true}, Case{"out.webp", true}}) {
    const Outcome run = enhance(dir, "in.tiff", input, c.output);
    ASSERT_EQ(run.result.status, 0) << c.output << run.result.err;
    EXPECT_EQ(run.result.err, c.kept ? "" : reason) << c.output;
    const Metadata m = read_metadata(run.output);
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.ImageDescription"), c.kept ? description : "<absent>") << c.output;
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.Artist"), "A. Photographer") << c.output;
  }
}

// A JPEG's chroma siting (YCbCrPositioning) was left out of every output as a storage field.
// Onto a JPEG, PNG or WebP the EXIF goes as the camera wrote it; a TIFF's pixels are RGB.
TEST(ChromaSiting, JpegsFieldStaysOnOutputsWithAYcbcrStreamOrNone) {
  struct Case {
    int input;
    const char* output;
    const char* expected;
  };
  const Case cases[] = {{2, "out.jpg", "2"},  {1, "out.jpg", "1"},  {2, "out.png", "2"},
                        {2, "out.webp", "2"}, {2, "out.tiff", "<absent>"}};
  for (const Case& c : cases) {
    TempDir dir;
    Bytes jpeg = encode(".jpg", test_photo());
    auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
    image->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Acme";
    exif["Exif.Image.YCbCrPositioning"] = uint16_t(c.input);
    image->setExifData(exif);
    image->writeMetadata();
    const Outcome run = enhance(dir, "in.jpg", io_bytes(image->io()), c.output);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "") << c.output;
    const Metadata m = read_metadata(run.output);
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.YCbCrPositioning"), c.expected) << c.input << " to " << c.output;
    EXPECT_EQ(exif_text(m.exif, "Exif.Image.Make"), "Acme") << c.output;
  }
}

}  // namespace

// ------------------------------------------------------------------ IPTC as it was

namespace {

Bytes iim_dataset(int record, int dataset, const std::string& value) {
  std::string out = {'\x1c', static_cast<char>(record), static_cast<char>(dataset),
                     static_cast<char>(value.size() >> 8), static_cast<char>(value.size())};
  out += value;
  return Bytes(out.begin(), out.end());
}

// Datasets that Exiv2 reads typed and used to write in its own form: times without a zone
// (release 2:35, created 2:60), a date (2:55), a number (the record version 2:00), beside
// keywords and a caption.
Bytes test_iim() {
  Bytes iim;
  for (const Bytes& dataset : {iim_dataset(1, 90, "\x1b%G"), iim_dataset(2, 0, std::string("\0\x04", 2)),
                               iim_dataset(2, 25, "harbour"), iim_dataset(2, 25, "boats"),
                               iim_dataset(2, 35, "154444"), iim_dataset(2, 55, "20240506"),
                               iim_dataset(2, 60, "154444"), iim_dataset(2, 120, "Boats at dawn")}) {
    iim.insert(iim.end(), dataset.begin(), dataset.end());
  }
  return iim;
}

// A JPEG whose APP13 segment holds `iim` in a Photoshop IPTC resource (8BIM 0x0404).
Bytes jpeg_with_iim(const Bytes& iim) {
  const Bytes plain = encode(".jpg", test_photo());
  Bytes payload = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                   '8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
  append_be32(payload, static_cast<uint32_t>(iim.size()));
  payload.insert(payload.end(), iim.begin(), iim.end());
  if (iim.size() % 2 != 0) payload.push_back(0);
  Bytes out(plain.begin(), plain.begin() + 2);
  out.insert(out.end(), {0xff, 0xed, static_cast<unsigned char>((payload.size() + 2) >> 8),
                         static_cast<unsigned char>(payload.size() + 2)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), plain.begin() + 2, plain.end());
  return out;
}

// The data of the first IPTC resource of Photoshop resources, or "<none>".
std::string photoshop_iim(const Bytes& resources) {
  for (size_t at = 0; at + 12 <= resources.size();) {
    if (std::memcmp(&resources[at], "8BIM", 4) != 0) break;
    const int id = (resources[at + 4] << 8) | resources[at + 5];
    size_t name = 1 + resources[at + 6];
    name += name % 2;
    const size_t size_at = at + 6 + name;
    if (size_at + 4 > resources.size()) break;
    const size_t size = (size_t(resources[size_at]) << 24) | (size_t(resources[size_at + 1]) << 16) |
                        (size_t(resources[size_at + 2]) << 8) | resources[size_at + 3];
    if (size > resources.size() - size_at - 4) break;
    if (id == 0x0404) return std::string(resources.begin() + size_at + 4, resources.begin() + size_at + 4 + size);
    at = size_at + 4 + size + size % 2;
  }
  return "<none>";
}

// The IIM bytes of a JPEG, PNG or TIFF file as it stores them.
std::string stored_iim(const Bytes& file) {
  if (file.size() > 4 && file[0] == 0xff) {
    Bytes resources;
    for (size_t at = 2; at + 4 <= file.size() && file[at] == 0xff && file[at + 1] != 0xda;) {
      const size_t length = (size_t(file[at + 2]) << 8) | file[at + 3];
      if (file[at + 1] == 0xed && length > 16) resources.insert(resources.end(), file.begin() + at + 18, file.begin() + at + 2 + length);
      at += 2 + length;
    }
    return photoshop_iim(resources);
  }
  if (file.size() > 8 && file[0] == 0x89) {
    for (size_t at = 8; at + 12 <= file.size(); at += 12 + chunk_length(file, at)) {
      static const char keyword[] = "Raw profile type iptc";
      if (std::memcmp(&file[at + 4], "zTXt", 4) != 0 || std::memcmp(&file[at + 8], keyword, sizeof keyword) != 0) continue;
      Bytes text(1 << 20);
      uLongf text_size = text.size();
      const size_t packed_at = at + 8 + sizeof keyword + 1;
      if (uncompress(text.data(), &text_size, &file[packed_at], chunk_length(file, at) - sizeof keyword - 1) != Z_OK) {
        return "<broken zTXt>";
      }
      // "\niptc\n   LENGTH\n" then hexadecimal over lines.
      std::istringstream lines(std::string(text.begin(), text.begin() + static_cast<long>(text_size)));
      std::string name;
      size_t length = 0;
      lines >> name >> length;
      Bytes bytes;
      for (char high, low; bytes.size() < length && lines >> high >> low;) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string{high, low}, nullptr, 16)));
      }
      return photoshop_iim(bytes);
    }
    return "<none>";
  }
  const Metadata m = read_metadata(file);
  const auto tag = m.exif.findKey(Exiv2::ExifKey("Exif.Image.IPTCNAA"));
  if (tag == m.exif.end()) return "<none>";
  std::string bytes(static_cast<size_t>(tag->size()), '\0');
  tag->copy(reinterpret_cast<Exiv2::byte*>(&bytes[0]), file[0] == 'I' ? Exiv2::littleEndian : Exiv2::bigEndian);
  // The tag holds whole 32-bit words: zeros fill the last one (the test's last dataset, a
  // caption, ends in none).
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

// A time without a zone ("154444") came back as "154444+0000": Exiv2 decodes the datasets into
// typed values and writes them again in its own form. Each output, and each output read again
// as an input, holds the datasets as they were.
TEST(Iptc, DatasetsComeBackByteForByteOnEveryOutputThatStoresThem) {
  const Bytes iim = test_iim();
  const std::string expected(iim.begin(), iim.end());
  ASSERT_EQ(stored_iim(jpeg_with_iim(iim)), expected);
  const std::pair<const char*, const char*> roads[] = {
      {"in.jpg", "out.jpg"}, {"in.jpg", "out.png"}, {"in.jpg", "out.tiff"},
      {"out.png", "again.jpg"}, {"out.tiff", "again.png"}, {"out.png", "again.tiff"}};
  TempDir dir;
  plumo_test::write_file(dir.file("in.jpg"), as_string(jpeg_with_iim(iim)));
  for (const auto& road : roads) {
    const RunResult run = run_plumo({"-i", road.first, "-o", road.second}, dir.path());
    ASSERT_EQ(run.status, 0) << road.first << " to " << road.second << ": " << run.err;
    EXPECT_EQ(run.err, "") << road.first << " to " << road.second;
    EXPECT_EQ(stored_iim(file_bytes(dir.file(road.second))), expected) << road.first << " to " << road.second;
  }
}

}  // namespace

namespace {

// The walks over hostile IPTC bytes: a dataset, a resource or a raw profile cut short or
// claiming more than there is yields what stands before it, and never reads past the end.
TEST(Iptc, CutOrOverlongDatasetsAndResourcesEndTheWalk) {
  using plumo::metadata_detail::iptc_of_photoshop;
  using plumo::metadata_detail::iptc_of_png;
  using plumo::metadata_detail::undecoded_iptc;
  const Bytes caption = iim_dataset(2, 120, "Boats");
  const std::string caption_text(caption.begin(), caption.end());
  struct Case {
    const char* name;
    std::string iim;
    size_t datasets;
  };
  const Case cases[] = {
      {"dataset longer than the bytes", caption_text + std::string("\x1c\x02\x19\x00\x09harb", 9), 1},
      {"extended length of five bytes", caption_text + std::string("\x1c\x02\x19\x80\x05\0\0\0\0\x01x", 11), 1},
      {"extended length of two bytes", std::string("\x1c\x02\x19\x80\x02\x00\x02" "ab", 9), 1},
      {"header cut short", caption_text + std::string("\x1c\x02\x19\x00", 4), 1},
      {"junk before the marker", std::string("\0\0\xff") + caption_text, 1},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) {
    const Exiv2::IptcData iptc = undecoded_iptc(c.iim);
    EXPECT_EQ(iptc.count(), static_cast<long>(c.datasets)) << c.name;
    if (c.datasets > 0) {
      EXPECT_EQ(iptc.begin()->size(), iptc.begin()->tag() == 120 ? 5 : 2) << c.name;
    }
  }
  // A resource whose size runs past the end, and one cut in its header.
  Bytes resources = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0x10, 0};
  resources.insert(resources.end(), caption.begin(), caption.end());
  EXPECT_EQ(iptc_of_photoshop(resources.data(), resources.size()), "");
  EXPECT_EQ(iptc_of_photoshop(resources.data(), 9), "");
  // A raw profile that says 200 bytes and holds fewer.
  std::string text = std::string("Raw profile type iptc\0", 22) + "\niptc\n     200\n1c0278000142\n";
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  append_be32(png, static_cast<uint32_t>(text.size()));
  png.insert(png.end(), {'t', 'E', 'X', 't'});
  png.insert(png.end(), text.begin(), text.end());
  append_be32(png, 0);
  EXPECT_EQ(iptc_of_png(png), "");
  png.resize(png.size() - 10);  // the chunk now runs past the file
  EXPECT_EQ(iptc_of_png(png), "");
}

}  // namespace
