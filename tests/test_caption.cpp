// SPDX-License-Identifier: Apache-2.0
// The caption as a viewer sees it: the output turned by the orientation it carries must show
// the caption along its bottom, reading left to right, for every EXIF orientation; without a
// turn to show, it is where it always was. Plain-coloured portrait photographs (the denoiser
// leaves them flat), with their orientation written in by Exiv2, through the run itself.
#include <gtest/gtest.h>
#include <zlib.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "photo_file/metadata/exiv2_bridge.hpp"
#include "photo_file/metadata/photo_metadata.hpp"
#include "program/caption.hpp"
#include "program/run.hpp"
#include "test_support.hpp"

namespace {

using plumo_test::TempDir;
using Bytes = std::vector<unsigned char>;

// The photograph as shown: portrait, 300 wide and 500 high.
const cv::Size shown_size(300, 500);
const cv::Scalar background(60, 110, 40);

// The stored size for an orientation: a quarter turn or a transpose swaps the sides.
cv::Size stored_size(int orientation) {
  return orientation >= 5 ? cv::Size(shown_size.height, shown_size.width) : shown_size;
}

// Where a viewer puts the stored pixel (x, y) of a w x h image, from the orientation's
// definition: where the stored row 0 and column 0 end up (2: row 0 at the top, column 0 on
// the right; 6: row 0 on the right, column 0 at the top; 8: row 0 on the left, column 0 at the
// bottom; ...).
cv::Point shown_position(int orientation, int x, int y, int w, int h) {
  switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {h - 1 - y, x};
    case 7: return {h - 1 - y, w - 1 - x};
    case 8: return {y, w - 1 - x};
    default: return {x, y};
  }
}

// The image as a viewer shows it, one pixel at a time.
cv::Mat as_shown(const cv::Mat& stored, int orientation) {
  const cv::Size size = orientation >= 5 ? cv::Size(stored.rows, stored.cols) : stored.size();
  cv::Mat shown(size, stored.type());
  const size_t pixel = stored.elemSize();
  for (int y = 0; y < stored.rows; ++y) {
    for (int x = 0; x < stored.cols; ++x) {
      const cv::Point at = shown_position(orientation, x, y, stored.cols, stored.rows);
      std::copy_n(stored.ptr(y, x), pixel, shown.ptr(at.y, at.x));
    }
  }
  return shown;
}

// The image stored for a `shown` one, by the same positions: the inverse of as_shown.
cv::Mat as_stored(const cv::Mat& shown, int orientation) {
  const cv::Size size = orientation >= 5 ? cv::Size(shown.rows, shown.cols) : shown.size();
  cv::Mat stored(size, shown.type());
  const size_t pixel = shown.elemSize();
  for (int y = 0; y < stored.rows; ++y) {
    for (int x = 0; x < stored.cols; ++x) {
      const cv::Point at = shown_position(orientation, x, y, stored.cols, stored.rows);
      std::copy_n(shown.ptr(at.y, at.x), pixel, stored.ptr(y, x));
    }
  }
  return stored;
}

// The caption drawn straight onto an upright image, where it has always gone.
void draw_directly(cv::Mat& image, const cv::Scalar& colour) {
  cv::putText(image, "www.plumo.photo", cv::Point(image.cols / 2 - 100, image.rows - 50),
              cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, colour, 2, cv::LINE_AA, false);
}

cv::Mat directly_captioned(cv::Size size, const cv::Scalar& fill) {
  cv::Mat image(size, CV_8UC3, fill);
  draw_directly(image, cv::Scalar(200, 200, 250));
  return image;
}

Bytes encode(const std::string& extension, const cv::Mat& image) {
  Bytes bytes;
  if (!cv::imencode(extension, image, bytes)) std::abort();
  return bytes;
}

using plumo::metadata_detail::io_bytes;  // the whole contents of an image's io

// `encoded` with an EXIF orientation tag (none for 0) and an XMP tiff:Orientation (none for
// 0), and a camera name, so that there is always some EXIF to carry.
Bytes with_orientation(const Bytes& encoded, int exif_orientation, int xmp_orientation = 0) {
  auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Acme";
  if (exif_orientation != 0) exif["Exif.Image.Orientation"] = static_cast<uint16_t>(exif_orientation);
  image->setExifData(exif);
  if (xmp_orientation != 0) {
    Exiv2::XmpData xmp;
    xmp["Xmp.tiff.Orientation"] = std::to_string(xmp_orientation);
    image->setXmpData(xmp);
  }
  image->writeMetadata();
  return io_bytes(image->io());
}

void append_be32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// A PNG whose EXIF is an eXIf chunk (as cameras and newer tools write it, not Exiv2's text
// chunk) holding one entry: the orientation.
Bytes png_with_exif_chunk(const cv::Mat& pixels, uint8_t orientation) {
  const Bytes png = encode(".png", pixels);
  const unsigned char exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                0, orientation, 0, 0, 0, 0, 0, 0};
  Bytes chunk;
  append_be32(chunk, sizeof exif);
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), exif, exif + sizeof exif);
  append_be32(chunk, ::crc32(0L, chunk.data() + 4, static_cast<unsigned>(chunk.size() - 4)));
  Bytes out(png.begin(), png.begin() + 33);  // the signature and the header chunk
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// The orientation a viewer reads from a file: its EXIF tag, else its XMP's, else none (1).
int orientation_in(const Bytes& file) {
  auto image = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
  image->readMetadata();
  const auto tag = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (tag != image->exifData().end()) return static_cast<int>(tag->toLong());
  const auto property = image->xmpData().findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
  if (property != image->xmpData().end()) return static_cast<int>(property->toLong());
  return 1;
}

struct Notices {
  std::string lines;
  plumo::NoticeSink sink() {
    return [this](const std::string& line) { lines += line + "\n"; };
  }
};

// Enhances `input` at full size into `output_name` in `dir`; returns the output's bytes. The
// only reason line expected is `told` (after the photograph's name).
Bytes enhanced(const TempDir& dir, const Bytes& input, const std::string& input_name,
               const std::string& output_name, const std::string& told = "") {
  plumo_test::write_file(dir.file(input_name), std::string(input.begin(), input.end()));
  plumo::RunRequest request;
  request.input_path = dir.file(input_name);
  request.output_path = dir.file(output_name);
  request.less_blurry = true;
  request.print_progress = false;
  Notices notices;
  plumo::run_enhancement(request, notices.sink());
  EXPECT_EQ(notices.lines, told.empty() ? "" : "plumo: " + request.input_path + ": " + told + "\n");
  const std::string bytes = plumo_test::read_file(dir.file(output_name));
  return Bytes(bytes.begin(), bytes.end());
}

// The pixels as stored: a reader may turn them by the orientation tag whatever it is told
// (OpenCV's TIFF reader does), so the tag is set to 1 first.
cv::Mat stored_pixels(Bytes file, int flags = cv::IMREAD_COLOR) {
  if (Exiv2::ImageFactory::getType(file.data(), static_cast<long>(file.size())) == Exiv2::ImageType::none) {
    return cv::imdecode(file, flags);  // a format without metadata
  }
  auto image = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (tag != exif.end()) {
    tag->setValue("1");
    image->setExifData(exif);
    image->writeMetadata();
    file = io_bytes(image->io());
  }
  return cv::imdecode(file, flags | cv::IMREAD_IGNORE_ORIENTATION);
}

// The pixels that stand out from the background: the caption's.
cv::Mat caption_pixels(const cv::Mat& image, const cv::Scalar& fill) {
  cv::Mat difference;
  cv::absdiff(image, fill, difference);
  cv::Mat most;
  cv::transform(difference, most, cv::Matx13f(1, 1, 1));
  return most > 60;
}

// The caption's pixels in `shown` lie in the band of rows its letters take above the bottom,
// spread across the width as a line of text is; and they are those of the caption drawn
// straight onto an upright image of that size: exactly for a lossless output, all but a few
// for a JPEG.
void expect_caption_read_upright(const cv::Mat& shown, bool lossless, const std::string& what) {
  const cv::Scalar fill = cv::mean(shown.row(0));
  const cv::Mat found = caption_pixels(shown, fill);
  const cv::Rect box = cv::boundingRect(found);
  ASSERT_GT(box.area(), 0) << what << ": no caption";
  EXPECT_GE(box.y, shown.rows - 50 - 20) << what << ": the caption reaches above the bottom band, " << box;
  EXPECT_LE(box.y + box.height, shown.rows - 50 + 8) << what << ": the caption reaches below its line, " << box;
  EXPECT_GT(box.width, 150) << what << ": the caption is no line of text, " << box;
  EXPECT_GT(box.width, 5 * box.height) << what << ": the caption is no line of text, " << box;

  const cv::Mat reference = directly_captioned(shown.size(), fill);
  if (lossless) {
    EXPECT_EQ(cv::norm(shown, reference, cv::NORM_INF), 0) << what << ": not the caption drawn upright";
    return;
  }
  cv::Mat disagree;
  cv::bitwise_xor(found, caption_pixels(reference, fill), disagree);
  EXPECT_LT(cv::countNonZero(disagree), cv::countNonZero(found) / 10)
      << what << ": the caption's letters are not where an upright drawing puts them (mirrored?)";
}

// ------------------------------------------------------------------ the drawing itself

// On any pixels, any size (odd, narrower than the caption, a single pixel) and a part of a
// larger image: the stored image after the drawing is exactly the one whose view has the
// caption drawn on it, every other pixel as it was, and nothing outside the part touched.
TEST(DrawCaption, IsTheCaptionDrawnOnTheShownImageTurnedBack) {
  const cv::Size sizes[] = {{300, 500}, {131, 97}, {61, 40}, {250, 70}, {1, 1}};
  cv::RNG rng(23);
  for (const cv::Size size : sizes) {
    for (int orientation = 1; orientation <= 8; ++orientation) {
      for (const int channels : {3, 1}) {
        cv::Mat whole(size.height + 3, size.width + 5, CV_MAKETYPE(CV_8U, channels));
        rng.fill(whole, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat before = whole.clone();
        cv::Mat part = whole(cv::Rect(cv::Point(2, 1), size));
        const cv::Scalar colour = channels == 3 ? cv::Scalar(200, 200, 250) : cv::Scalar(255);

        cv::Mat shown = as_shown(part, orientation);
        cv::putText(shown, "www.plumo.photo", cv::Point(shown.cols / 2 - 100, shown.rows - 50),
                    cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, colour, 2, cv::LINE_AA, false);
        const cv::Mat expected = as_stored(shown, orientation);

        plumo::draw_caption(part, colour, orientation);
        const std::string what = std::to_string(size.width) + " x " + std::to_string(size.height) +
                                 ", orientation " + std::to_string(orientation) + ", " +
                                 std::to_string(channels) + " channels";
        ASSERT_EQ(part.size(), size) << what;
        EXPECT_EQ(part.data, whole.ptr(1, 2)) << what << ": drawn into other pixels than the image's own";
        EXPECT_EQ(cv::norm(part, expected, cv::NORM_INF), 0) << what;
        cv::Mat outside = whole != before;
        outside(cv::Rect(cv::Point(2, 1), size)).setTo(0);
        EXPECT_EQ(cv::countNonZero(outside.reshape(1)), 0) << what << ": pixels beside the image changed";
      }
    }
  }
}

// ------------------------------------------------------------------ every orientation

struct OrientationCase {
  int orientation;
  const char* output;  // its extension
};

void PrintTo(const OrientationCase& c, std::ostream* os) { *os << c.orientation << " " << c.output; }

class CaptionWhereTheViewerLooks : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(CaptionWhereTheViewerLooks, ReadsLeftToRightAtTheShownBottom) {
  const OrientationCase& c = GetParam();
  TempDir dir;
  const Bytes input = with_orientation(encode(".jpg", cv::Mat(stored_size(c.orientation), CV_8UC3, background)),
                                       c.orientation);
  const std::string output_name = std::string("out") + c.output;
  const Bytes output = enhanced(dir, input, "in.jpg", output_name);
  ASSERT_EQ(orientation_in(output), c.orientation) << "the output does not carry the orientation";
  const cv::Mat stored = stored_pixels(output);
  ASSERT_EQ(stored.size(), stored_size(c.orientation));
  const bool lossless = std::string(c.output) != ".jpg";
  const cv::Mat shown = as_shown(stored, c.orientation);
  expect_caption_read_upright(shown, lossless, output_name);
  if (!lossless) {
    // OpenCV's own JPEG reader turns by the tag as viewers do: the turn above is theirs.
    EXPECT_EQ(cv::norm(cv::imdecode(output, cv::IMREAD_COLOR), shown, cv::NORM_INF), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orientations, CaptionWhereTheViewerLooks,
    ::testing::Values(OrientationCase{1, ".png"}, OrientationCase{2, ".png"}, OrientationCase{3, ".png"},
                      OrientationCase{4, ".png"}, OrientationCase{5, ".png"}, OrientationCase{6, ".png"},
                      OrientationCase{7, ".png"}, OrientationCase{8, ".png"}, OrientationCase{1, ".jpg"},
                      OrientationCase{2, ".jpg"}, OrientationCase{3, ".jpg"}, OrientationCase{4, ".jpg"},
                      OrientationCase{5, ".jpg"}, OrientationCase{6, ".jpg"}, OrientationCase{7, ".jpg"},
                      OrientationCase{8, ".jpg"}, OrientationCase{6, ".webp"}, OrientationCase{5, ".tiff"}),
    [](const ::testing::TestParamInfo<OrientationCase>& info) {
      return std::to_string(info.param.orientation) + "_" + std::string(info.param.output + 1);
    });

// ------------------------------------------------------------------ where no turn travels

// Without an orientation to show, the output is the caption drawn straight onto the stored
// pixels, as it always was: no tag, orientation 1, and an output format that carries no
// metadata (the viewer then shows it as stored, whatever the photograph said).
TEST(CaptionWithoutATurn, IsTheDirectDrawingOnTheStoredPixels) {
  struct Case {
    const char* what;
    int orientation;
    const char* output;
    const char* told;
  };
  const Case cases[] = {{"no tag", 0, ".png", ""},
                        {"orientation 1", 1, ".png", ""},
                        {"orientation 6 onto a BMP", 6, ".bmp", "metadata not copied: EXIF (BMP stores none)"},
                        {"orientation 8 onto a PPM", 8, ".ppm", "metadata not copied: EXIF (PNM stores none)"}};
  TempDir dir;
  for (const Case& c : cases) {
    const Bytes input = with_orientation(encode(".png", cv::Mat(shown_size, CV_8UC3, background)), c.orientation);
    const Bytes output = enhanced(dir, input, "in.png", std::string("out") + c.output, c.told);
    const cv::Mat stored = stored_pixels(output);
    ASSERT_EQ(stored.size(), shown_size) << c.what;
    const cv::Scalar fill = cv::mean(stored.row(0));
    EXPECT_EQ(cv::norm(stored, directly_captioned(shown_size, fill), cv::NORM_INF), 0) << c.what;
  }
}

// A TIFF whose reader turns its pixels upright gives an output marked upright: the caption
// goes along the bottom of the pixels as read.
TEST(CaptionWithoutATurn, TiffTurnedByItsReaderIsCaptionedAsRead) {
  TempDir dir;
  const Bytes input = with_orientation(encode(".tiff", cv::Mat(stored_size(6), CV_8UC3, background)), 6);
  const cv::Mat read = cv::imdecode(input, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  const bool turned = read.size() == shown_size;
  const Bytes output = enhanced(dir, input, "in.tiff", "out.png");
  const int carried = orientation_in(output);
  EXPECT_EQ(carried, turned ? 1 : 6);
  expect_caption_read_upright(as_shown(stored_pixels(output), carried), true, "out.png");
}

// ------------------------------------------------------------------ transparency

// The caption is opaque over a transparent photograph: its mask must be turned as its colour
// is, so that the opaque pixels are the caption's letters as the viewer sees them.
TEST(CaptionOverTransparency, ItsMaskIsTurnedAsItsColour) {
  TempDir dir;
  for (const int orientation : {6, 7}) {
    cv::Mat planes[4];
    cv::split(cv::Mat(stored_size(orientation), CV_8UC3, background), planes);
    planes[3] = cv::Mat::zeros(stored_size(orientation), CV_8UC1);
    cv::Mat rgba;
    cv::merge(planes, 4, rgba);
    const Bytes input = with_orientation(encode(".png", rgba), orientation);
    const Bytes output = enhanced(dir, input, "in.png", "out.png");
    ASSERT_EQ(orientation_in(output), orientation);
    const cv::Mat stored = stored_pixels(output, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(stored.type(), CV_8UC4);
    const cv::Mat shown = as_shown(stored, orientation);
    cv::Mat colour, alpha;
    cv::cvtColor(shown, colour, cv::COLOR_BGRA2BGR);
    cv::extractChannel(shown, alpha, 3);
    expect_caption_read_upright(colour, true, "colour at " + std::to_string(orientation));
    cv::Mat mask = cv::Mat::zeros(shown_size, CV_8UC1);
    draw_directly(mask, cv::Scalar(255));
    const cv::Mat expected_alpha = mask > 0;
    EXPECT_EQ(cv::norm(alpha, expected_alpha, cv::NORM_INF), 0) << "alpha at " << orientation;
  }
}

// ------------------------------------------------------------------ the orientation read

// The orientation that an output will carry, read from the photograph's blocks: the EXIF's,
// else the XMP's; nothing for a format that stores no metadata, nor for a value outside 1 to 8.
TEST(DisplayedOrientation, IsTheOneTheOutputCarries) {
  struct Case {
    const char* what;
    const char* input;  // its extension; "eXIf": a PNG with the orientation in an eXIf chunk
    int exif;           // 0: no tag
    int xmp;            // 0: no property
    int expected;       // on a JPEG, PNG, TIFF or WebP output
  };
  const Case cases[] = {
      {"JPEG, EXIF 6", ".jpg", 6, 0, 6},
      {"PNG, EXIF 8", ".png", 8, 0, 8},
      {"PNG, eXIf chunk 7", "eXIf", 7, 0, 7},
      {"WebP, EXIF 3", ".webp", 3, 0, 3},
      {"JPEG, XMP 5 alone", ".jpg", 0, 5, 5},
      {"JPEG, EXIF 2 before XMP 8", ".jpg", 2, 8, 2},
      {"JPEG, EXIF 9 left out, XMP 7", ".jpg", 9, 7, 7},
      {"JPEG, no orientation", ".jpg", 0, 0, 1},
      {"PNG, XMP 12", ".png", 0, 12, 1},
  };
  for (const Case& c : cases) {
    const cv::Mat pixels(16, 24, CV_8UC3, background);
    const Bytes file = std::string(c.input) == "eXIf" ? png_with_exif_chunk(pixels, static_cast<uint8_t>(c.exif))
                                                      : with_orientation(encode(c.input, pixels), c.exif, c.xmp);
    const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(file.data(), file.size());
    for (const plumo::PhotoFormat output : {plumo::PhotoFormat::jpeg, plumo::PhotoFormat::png,
                                            plumo::PhotoFormat::tiff, plumo::PhotoFormat::webp}) {
      EXPECT_EQ(metadata.displayed_orientation(output), c.expected)
          << c.what << " onto " << plumo::photo_format_name(output);
    }
    for (const plumo::PhotoFormat output : {plumo::PhotoFormat::bmp, plumo::PhotoFormat::pnm,
                                            plumo::PhotoFormat::unknown}) {
      EXPECT_EQ(metadata.displayed_orientation(output), 1) << c.what << " onto " << plumo::photo_format_name(output);
    }
  }
  EXPECT_EQ(plumo::PhotoMetadata().displayed_orientation(plumo::PhotoFormat::jpeg), 1);
}

}  // namespace
