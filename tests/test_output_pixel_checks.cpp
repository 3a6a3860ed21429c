// SPDX-License-Identifier: Apache-2.0
// The output's pixel check without a second image of the output's size: PNG and TIFF read row
// by row, WebP into one buffer. Each verdict must be the one of the whole decode through the
// codecs, which the check used to make: computed here beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "codec_fixtures.hpp"
#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/output_pixel_checks.hpp"
#include "photo_file/output_verification.hpp"

namespace {

using plumo::PixelCheck;
using Bytes = std::vector<unsigned char>;

// Random samples, so that no turn or flip of the image equals another; alpha never 0, which
// lossless WebP would be free to change the colour under.
cv::Mat random_image(int width, int height, int channels, int seed) {
  cv::Mat image(height, width, CV_8UC(channels));
  cv::RNG random(static_cast<std::uint64_t>(seed));
  random.fill(image, cv::RNG::UNIFORM, 0, 256);
  if (channels == 4) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) image.at<cv::Vec4b>(y, x)[3] = static_cast<uchar>(1 + (x * 7 + y * 13) % 255);
    }
  }
  return image;
}

Bytes encoded(const std::string& extension, const cv::Mat& image, const std::vector<int>& settings = {}) {
  Bytes bytes;
  if (settings.empty()) {
    std::string error;
    if (!plumo::encode_image(extension, image, bytes, error)) ADD_FAILURE() << extension << ": " << error;
  } else if (!cv::imencode(extension, image, bytes, settings)) {
    ADD_FAILURE() << extension;
  }
  return bytes;
}

// The image turned as an orientation tag's value asks, built by OpenCV's rotations.
cv::Mat turned(const cv::Mat& image, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(image, out, 1); break;
    case 3: cv::rotate(image, out, cv::ROTATE_180); break;
    case 4: cv::flip(image, out, 0); break;
    case 5: cv::transpose(image, out); break;
    case 6: cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE); break;
    case 7: cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE); cv::flip(out, out, 0); break;
    case 8: cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: out = image.clone(); break;
  }
  return out;
}

// The whole decode's verdict: decoded with meant's channels through the codecs, then compared
// with every turn of the image meant; lossy files by their size and channels.
PixelCheck whole_decode_verdict(const Bytes& bytes, const cv::Mat& meant, bool lossy) {
  cv::Mat decoded;
  const auto channels = meant.channels() == 4 ? plumo::DecodedChannels::colour_and_alpha : plumo::DecodedChannels::colour;
  if (plumo::decode_photograph(bytes.data(), bytes.size(), channels, meant.total(), decoded).status !=
      plumo::DecodeStatus::decoded) {
    return PixelCheck::failed;
  }
  if (decoded.channels() != meant.channels()) return PixelCheck::other_pixels;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const cv::Mat expected = turned(meant, orientation);
    if (decoded.size() != expected.size()) continue;
    if (lossy || cv::norm(decoded, expected, cv::NORM_INF) == 0) return PixelCheck::pixels_meant;
  }
  return PixelCheck::other_pixels;
}

PixelCheck row_check(const std::string& format, const Bytes& bytes, const cv::Mat& meant, bool lossy,
                     std::string& why) {
  if (format == "png") return plumo::check_png_pixels(bytes, meant, why);
  if (format == "tiff") return plumo::check_tiff_pixels(bytes, meant, why);
  return plumo::check_webp_pixels(bytes, meant, lossy, why);
}

const char* name_of(PixelCheck check) {
  switch (check) {
    case PixelCheck::pixels_meant: return "pixels meant";
    case PixelCheck::other_pixels: return "other pixels";
    case PixelCheck::failed: return "failed";
    case PixelCheck::not_taken: return "not taken";
  }
  return "?";
}

struct CheckCase {
  std::string name;
  std::string format;  // png, tiff or webp: the reader asked
  Bytes bytes;
  cv::Mat meant;
  PixelCheck expected;
  bool lossy = false;
  // The TIFF reader leaves a file libtiff cannot decode, and one with other channels than the
  // image meant, to OpenCV's reader, whose verdict then stands.
  bool left_to_whole_decode = false;
};

cv::Mat with_pixel_changed(const cv::Mat& image, int x, int y, int channel) {
  cv::Mat changed = image.clone();
  changed.ptr<uchar>(y)[x * image.channels() + channel] ^= 0x10;
  return changed;
}

std::vector<CheckCase> check_cases() {
  std::vector<CheckCase> cases;
  const struct {
    const char* format;
    const char* extension;
  } formats[] = {{"png", ".png"}, {"tiff", ".tif"}, {"webp", ".webp"}};
  for (const auto& f : formats) {
    for (int channels : {3, 4}) {
      const std::string kind = std::string(f.format) + (channels == 4 ? " BGRA" : " BGR");
      const bool tiff = std::string(f.format) == "tiff";
      const cv::Mat image = random_image(23, 17, channels, channels * 31 + f.format[0]);
      const Bytes bytes = encoded(f.extension, image);
      const int last_x = image.cols - 1, last_y = image.rows - 1;
      cases.push_back({kind + ": the pixels", f.format, bytes, image, PixelCheck::pixels_meant});
      cases.push_back({kind + ": the last row's last sample differs", f.format, bytes,
                       with_pixel_changed(image, last_x, last_y, 0), PixelCheck::other_pixels});
      cases.push_back({kind + ": the first row differs", f.format, bytes, with_pixel_changed(image, 0, 0, 2),
                       PixelCheck::other_pixels});
      cases.push_back({kind + ": another size", f.format, encoded(f.extension, random_image(23, 16, channels, 1)),
                       image, PixelCheck::other_pixels});
      Bytes cut = bytes;
      cut.resize(cut.size() * 2 / 3);
      cases.push_back({kind + ": cut short", f.format, cut, image, PixelCheck::failed, false, tiff});
      // More pixels than the image meant: refused as the codecs refuse them at that limit.
      cases.push_back({kind + ": larger than meant", f.format, encoded(f.extension, random_image(24, 17, channels, 1)),
                       image, PixelCheck::failed});
      for (int orientation = 2; orientation <= 8; ++orientation) {
        const cv::Mat stored = turned(image, orientation);
        cases.push_back({kind + ": turned as orientation " + std::to_string(orientation), f.format,
                         encoded(f.extension, stored), image, PixelCheck::pixels_meant});
        cases.push_back({kind + ": turned as orientation " + std::to_string(orientation) + ", one sample off",
                         f.format, encoded(f.extension, with_pixel_changed(stored, 3, stored.rows - 2, 1)), image,
                         PixelCheck::other_pixels});
      }
    }
    const cv::Mat colour = random_image(23, 17, 3, 7), transparent = random_image(23, 17, 4, 7);
    cv::Mat colour_of_transparent;
    cv::cvtColor(transparent, colour_of_transparent, cv::COLOR_BGRA2BGR);
    const bool tiff = std::string(f.format) == "tiff";
    cases.push_back({std::string(f.format) + ": alpha meant, none stored", f.format, encoded(f.extension, colour),
                     transparent, PixelCheck::other_pixels, false, tiff});
    cases.push_back({std::string(f.format) + ": the colour meant, alpha stored beside it", f.format,
                     encoded(f.extension, transparent), colour_of_transparent, PixelCheck::pixels_meant, false, tiff});
    cases.push_back({std::string(f.format) + ": only the alpha differs", f.format, encoded(f.extension, transparent),
                     with_pixel_changed(transparent, 11, 9, 3), PixelCheck::other_pixels});
  }
  // Lossy WebP: decoded whole, its size and channels compared.
  const cv::Mat photo = random_image(40, 30, 3, 3);
  const Bytes lossy = encoded(".webp", photo, {cv::IMWRITE_WEBP_QUALITY, 80});
  cases.push_back({"lossy webp: other pixels of its size", "webp", lossy, with_pixel_changed(photo, 1, 1, 1),
                   PixelCheck::pixels_meant, true});
  cases.push_back({"lossy webp: turned", "webp", lossy, turned(photo, 6), PixelCheck::pixels_meant, true});
  cases.push_back({"lossy webp: another size", "webp", lossy, random_image(40, 31, 3, 3), PixelCheck::other_pixels,
                   true});
  Bytes lossy_cut = lossy;
  lossy_cut.resize(lossy.size() - 40);
  cases.push_back({"lossy webp: cut short", "webp", lossy_cut, photo, PixelCheck::failed, true});
  return cases;
}

TEST(OutputPixelCheck, GivesTheWholeDecodesVerdictRowByRow) {
  for (const CheckCase& c : check_cases()) {
    std::string why;
    const PixelCheck found = row_check(c.format, c.bytes, c.meant, c.lossy, why);
    EXPECT_STREQ(name_of(found), name_of(c.left_to_whole_decode ? PixelCheck::not_taken : c.expected)) << c.name;
    EXPECT_STREQ(name_of(whole_decode_verdict(c.bytes, c.meant, c.lossy)), name_of(c.expected)) << c.name;
    EXPECT_EQ(plumo::encoded_gives_pixels(c.bytes, c.meant), c.expected == PixelCheck::pixels_meant) << c.name;
    EXPECT_EQ(why, "") << c.name;
  }
}

// A square image of one colour matches in every orientation at once; the check must still
// notice the one pixel that differs in the last row.
TEST(OutputPixelCheck, AFlatSquareKeepsEveryOrientationUntilItsLastRow) {
  cv::Mat flat(16, 16, CV_8UC3, cv::Scalar(10, 200, 90));
  for (const char* format : {"png", "tiff"}) {
    const Bytes bytes = encoded(std::string(".") + (format[0] == 'p' ? "png" : "tif"), flat);
    std::string why;
    EXPECT_EQ(row_check(format, bytes, flat, false, why), PixelCheck::pixels_meant) << format;
    const cv::Mat changed = with_pixel_changed(flat, 15, 15, 0);
    // Off in a corner that every turn moves elsewhere: no orientation gives it.
    cv::Mat other = changed.clone();
    other.at<cv::Vec3b>(15, 15) = flat.at<cv::Vec3b>(0, 0);
    other.at<cv::Vec3b>(0, 0) = changed.at<cv::Vec3b>(15, 15);
    EXPECT_EQ(row_check(format, bytes, changed, false, why), PixelCheck::other_pixels) << format;
    EXPECT_EQ(row_check(format, encoded(std::string(".") + (format[0] == 'p' ? "png" : "tif"), changed), other, false,
                        why),
              PixelCheck::pixels_meant)
        << format << ": the corner turned by half a turn";
  }
}

// The image meant crosses into the codecs plugin (TIFF, WebP) as rows a stride apart: a view
// into a wider image, whose rows are not packed, is compared at its own stride.
TEST(OutputPixelCheck, ReadsAMeantImageWhoseRowsAreNotPacked) {
  for (const int channels : {3, 4}) {
    const cv::Mat wide = random_image(37, 19, channels, 5 + channels);
    const cv::Mat view = wide(cv::Rect(3, 2, 29, 15));
    ASSERT_FALSE(view.isContinuous());
    const cv::Mat packed = view.clone();
    for (const char* format : {"png", "tiff", "webp"}) {
      const std::string name = format;
      const Bytes bytes = name == "webp" ? encoded(".webp", packed, {cv::IMWRITE_WEBP_QUALITY, 101})
                                         : encoded(name == "png" ? ".png" : ".tif", packed);
      std::string why;
      EXPECT_EQ(row_check(format, bytes, view, false, why), PixelCheck::pixels_meant) << format << channels;
      cv::Mat changed_wide = wide.clone();
      changed_wide.at<uchar>(2 + 14, (3 + 28) * channels + 1) ^= 0x40;  // the view's last pixel
      EXPECT_EQ(row_check(format, bytes, changed_wide(cv::Rect(3, 2, 29, 15)), false, why), PixelCheck::other_pixels)
          << format << channels;
      EXPECT_EQ(why, "") << format << channels;
    }
  }
}

// Layouts plumo never writes are left to the whole decode, which still gives the verdict.
TEST(OutputPixelCheck, LeavesOtherLayoutsToTheWholeDecode) {
  using plumo_test::PngSettings;
  const cv::Mat image = random_image(20, 12, 3, 9);
  cv::Mat grey, grey_as_colour, deep;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, grey_as_colour, cv::COLOR_GRAY2BGR);
  image.convertTo(deep, CV_16U, 257);
  const struct {
    const char* name;
    const char* format;
    Bytes bytes;
    cv::Mat meant;
  } cases[] = {
      {"16-bit PNG", "png", encoded(".png", deep), image},
      {"grey PNG", "png", encoded(".png", grey), grey_as_colour},
      {"palette PNG", "png", plumo_test::make_png(20, 12, PngSettings{PNG_COLOR_TYPE_PALETTE, 8, false, false}, 4),
       cv::Mat()},
      {"grey TIFF", "tiff", encoded(".tif", grey), grey_as_colour},
      {"16-bit TIFF", "tiff", encoded(".tif", deep), image},
  };
  for (const auto& c : cases) {
    cv::Mat meant = c.meant;
    if (meant.empty()) {
      ASSERT_EQ(plumo::decode_photograph(c.bytes.data(), c.bytes.size(), plumo::DecodedChannels::colour, 1 << 20, meant)
                    .status,
                plumo::DecodeStatus::decoded);
    }
    std::string why;
    EXPECT_EQ(row_check(c.format, c.bytes, meant, false, why), PixelCheck::not_taken) << c.name;
    EXPECT_TRUE(plumo::encoded_gives_pixels(c.bytes, meant)) << c.name;
    EXPECT_FALSE(plumo::encoded_gives_pixels(c.bytes, with_pixel_changed(meant, 19, 11, 1))) << c.name;
  }
  const Bytes interlaced = plumo_test::make_png(20, 12, PngSettings{PNG_COLOR_TYPE_RGB, 8, true, false}, 4);
  cv::Mat decoded;
  ASSERT_EQ(plumo::decode_photograph(interlaced.data(), interlaced.size(), plumo::DecodedChannels::colour, 1 << 20,
                                     decoded)
                .status,
            plumo::DecodeStatus::decoded);
  std::string why;
  EXPECT_EQ(plumo::check_png_pixels(interlaced, decoded, why), PixelCheck::not_taken);
  EXPECT_TRUE(plumo::encoded_gives_pixels(interlaced, decoded));
}

}  // namespace
