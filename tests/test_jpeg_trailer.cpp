// SPDX-License-Identifier: Apache-2.0
// The bytes after a JPEG image's end, found through its segments and scans whatever they hold.
#include <string>

#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "photo_file/metadata/jpeg_trailer.hpp"

namespace plumo {
namespace {

using plumo_test::Bytes;
using plumo_test::JpegSettings;

TEST(JpegTrailer, FoundAfterEveryKindOfScan) {
  const cv::Mat image = plumo_test::photo_like(67, 45, 3, 3);
  // A segment whose payload holds an end-of-image marker, as a thumbnail in an APP1 does.
  const Bytes thumbnail_like = {'E', 'x', 'i', 'f', 0, 0, 0xff, 0xd8, 0x12, 0xff, 0xd9, 0x00};
  struct Case {
    const char* name;
    JpegSettings settings;
  };
  JpegSettings baseline;
  JpegSettings progressive;
  progressive.progressive = true;
  JpegSettings restarts;
  restarts.restart_rows = 1;
  JpegSettings with_segment;
  with_segment.markers = {{JPEG_APP0 + 1, thumbnail_like}};
  JpegSettings grey;
  grey.stored = JCS_GRAYSCALE;
  const Case cases[] = {{"baseline", baseline}, {"progressive", progressive}, {"restart markers", restarts},
                        {"EOI inside a segment", with_segment}, {"grey", grey}};
  const Bytes trailer = {0xff, 0xd8, 0xff, 0xdb, 'p', 'r', 'e', 'v', 'i', 'e', 'w', 0xff, 0xd9};
  for (const Case& c : cases) {
    const cv::Mat input = c.settings.stored == JCS_GRAYSCALE ? plumo_test::photo_like(67, 45, 1, 3) : image;
    Bytes jpeg = plumo_test::make_jpeg(input, c.settings);
    EXPECT_EQ(metadata_detail::jpeg_bytes_after_image(jpeg.data(), jpeg.size()), 0u) << c.name;
    jpeg.insert(jpeg.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(metadata_detail::jpeg_bytes_after_image(jpeg.data(), jpeg.size()), trailer.size()) << c.name;
  }
}

TEST(JpegTrailer, DamagedFilesGiveNone) {
  Bytes jpeg = plumo_test::make_jpeg(plumo_test::photo_like(40, 30, 3, 1), JpegSettings());
  const size_t whole = jpeg.size();
  for (const size_t cut : {size_t(1), size_t(3), whole / 2, whole - 2, whole - 1}) {
    Bytes part(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
    EXPECT_EQ(metadata_detail::jpeg_bytes_after_image(part.data(), part.size()), 0u) << cut;
  }
  Bytes bad_length = jpeg;
  bad_length[4] = 0xff;  // the first segment's length, far past the end
  EXPECT_EQ(metadata_detail::jpeg_bytes_after_image(bad_length.data(), bad_length.size()), 0u);
}

}  // namespace
}  // namespace plumo
