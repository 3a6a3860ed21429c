// SPDX-License-Identifier: Apache-2.0
// The EXIF block's fields edited where they stand: every other byte of the block stays.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "photo_file/metadata/exif_payload.hpp"

namespace plumo {
namespace {

using metadata_detail::exif_orientation;
using metadata_detail::exif_payload_walks;
using metadata_detail::set_exif_pixel_size;
using metadata_detail::set_exif_upright;

struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;  // as it lies in the entry's value field, a SHORT in its first two bytes
};

// A TIFF structure with a first directory, an EXIF directory after it when `exif` has
// entries, and an opaque tail (a maker note, a thumbnail) that no edit may touch.
class PayloadBuilder {
 public:
  explicit PayloadBuilder(bool big_endian) : big_(big_endian) {}

  std::string build(std::vector<Entry> first, const std::vector<Entry>& exif) const {
    std::string out = big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    put32(out, 8);
    const uint32_t exif_at = static_cast<uint32_t>(8 + 2 + (first.size() + (exif.empty() ? 0 : 1)) * 12 + 4);
    if (!exif.empty()) first.push_back(Entry{0x8769, 4, 1, exif_at});
    directory(out, first);
    if (!exif.empty()) directory(out, exif);
    out += std::string("\x01\x02opaque maker note \xff\x00\x7f", 22);
    return out;
  }

 private:
  void directory(std::string& out, const std::vector<Entry>& entries) const {
    put16(out, static_cast<uint16_t>(entries.size()));
    for (const Entry& e : entries) {
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, e.count);
      if (e.type == 3 && e.count == 1) {
        put16(out, static_cast<uint16_t>(e.value));
        put16(out, 0);
      } else {
        put32(out, e.value);
      }
    }
    put32(out, 0);
  }
  void put16(std::string& out, uint16_t v) const {
    out += big_ ? char(v >> 8) : char(v & 0xff);
    out += big_ ? char(v & 0xff) : char(v >> 8);
  }
  void put32(std::string& out, uint32_t v) const {
    if (big_) {
      put16(out, static_cast<uint16_t>(v >> 16));
      put16(out, static_cast<uint16_t>(v));
    } else {
      put16(out, static_cast<uint16_t>(v));
      put16(out, static_cast<uint16_t>(v >> 16));
    }
  }
  bool big_;
};

// The offsets at which two payloads differ.
std::vector<size_t> differences(const std::string& a, const std::string& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) at.push_back(i);
  }
  return at;
}

struct PixelSizeCase {
  const char* name;
  bool big_endian;
  uint16_t type;        // of PixelXDimension and PixelYDimension
  uint32_t count;
  unsigned width;
  unsigned height;
  std::vector<std::string> not_set;
  size_t changed_bytes;  // how many bytes of the payload the edit changes
};

class ExifPixelSize : public ::testing::TestWithParam<PixelSizeCase> {};

TEST_P(ExifPixelSize, EditsOnlyTheDimensionFields) {
  const PixelSizeCase& c = GetParam();
  const PayloadBuilder builder(c.big_endian);
  const std::string before = builder.build({{0x010f, 2, 4, 0x006e6143}, {0x0112, 3, 1, 6}},
                                           {{0xa002, c.type, c.count, 4000}, {0xa003, c.type, c.count, 3000}});
  std::string after = before;
  EXPECT_EQ(set_exif_pixel_size(after, c.width, c.height), c.not_set);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(differences(before, after).size(), c.changed_bytes);
  EXPECT_EQ(after.substr(after.size() - 22), before.substr(before.size() - 22));
  EXPECT_EQ(exif_orientation(after), 6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExifPixelSize,
    ::testing::Values(
        // 4000 x 3000 to 3999 x 2999: one byte of each little-endian SHORT.
        PixelSizeCase{"ShortLittleEndian", false, 3, 1, 3999, 2999, {}, 2},
        PixelSizeCase{"ShortBigEndian", true, 3, 1, 3999, 2999, {}, 2},
        PixelSizeCase{"LongBigEndian", true, 4, 1, 3999, 2999, {}, 2},
        PixelSizeCase{"SameSizeChangesNothing", false, 4, 1, 4000, 3000, {}, 0},
        // 70000 does not fit a SHORT: the entry's type becomes LONG (its type byte and three
        // bytes of the value).
        PixelSizeCase{"ShortBecomesLongAbove65535", false, 3, 1, 70000, 3000, {}, 4},
        PixelSizeCase{"RationalIsNamed", false, 5, 1, 3999, 2999, {"PixelXDimension", "PixelYDimension"}, 0},
        PixelSizeCase{"TwoValuesAreNamed", false, 3, 2, 3999, 2999, {"PixelXDimension", "PixelYDimension"}, 0}),
    [](const ::testing::TestParamInfo<PixelSizeCase>& info) { return std::string(info.param.name); });

TEST(ExifPixelSize, ReadsBackInBothByteOrders) {
  for (const bool big : {false, true}) {
    std::string payload = PayloadBuilder(big).build({{0x0100, 4, 1, 10}, {0x0101, 3, 1, 20}},
                                                    {{0xa002, 3, 1, 10}, {0xa003, 3, 1, 20}});
    ASSERT_TRUE(set_exif_pixel_size(payload, 70000, 65535).empty());
    // The same payload once more at another size changes back exactly the value bytes.
    std::string again = payload;
    ASSERT_TRUE(set_exif_pixel_size(again, 10, 20).empty());
    std::string original = PayloadBuilder(big).build({{0x0100, 4, 1, 10}, {0x0101, 3, 1, 20}},
                                                     {{0xa002, 3, 1, 10}, {0xa003, 3, 1, 20}});
    // PixelXDimension stays the LONG it became; everything else is as it was. A LONG 10 differs
    // from a SHORT 10 by the type byte alone in little-endian order, and by where the value's
    // byte lies too in big-endian order.
    EXPECT_EQ(differences(original, again).size(), big ? 3u : 1u) << big;
  }
}

TEST(ExifPayloadWalk, HostilePayloadsAreNeitherReadNorWritten) {
  const std::string good = PayloadBuilder(false).build({{0x0112, 3, 1, 3}}, {{0xa002, 3, 1, 5}});
  const std::vector<std::string> hostile = {
      "", "II*", std::string("II*\0", 4), std::string("XX*\0\x08\0\0\0", 8),
      std::string("II*\0\xff\xff\xff\xff", 8),     // first directory far outside
      std::string("II*\0\x08\0\0\0\xff\xff", 10),  // 65535 entries, none there
      good.substr(0, 20),                          // directory cut in its first entry
  };
  for (std::string payload : hostile) {
    const std::string before = payload;
    EXPECT_FALSE(exif_payload_walks(payload)) << payload.size();
    EXPECT_EQ(exif_orientation(payload), 0);
    EXPECT_TRUE(set_exif_pixel_size(payload, 1, 1).empty());
    EXPECT_TRUE(set_exif_upright(payload));
    EXPECT_EQ(payload, before);
  }
  EXPECT_TRUE(exif_payload_walks(good));
}

TEST(ExifPayloadWalk, ExifDirectoryOutsideThePayloadIsLeftAlone) {
  std::string payload = PayloadBuilder(false).build({{0x0112, 3, 1, 3}}, {{0xa002, 3, 1, 5}});
  payload[8 + 2 + 12 + 8 + 1] = '\xf0';  // the EXIF directory's offset, far past the end
  const std::string before = payload;
  EXPECT_TRUE(exif_payload_walks(payload));
  EXPECT_EQ(exif_orientation(payload), 3);
  EXPECT_TRUE(set_exif_pixel_size(payload, 1, 1).empty());
  EXPECT_EQ(payload, before);
}

TEST(ExifOrientation, ReadAndSetUpright) {
  for (uint32_t value : {1u, 6u, 8u, 0u, 9u}) {
    std::string payload = PayloadBuilder(true).build({{0x0112, 3, 1, value}}, {});
    EXPECT_EQ(exif_orientation(payload), value >= 1 && value <= 8 ? int(value) : 0);
    EXPECT_TRUE(set_exif_upright(payload));
    EXPECT_EQ(exif_orientation(payload), 1);
  }
  std::string as_long = PayloadBuilder(false).build({{0x0112, 4, 1, 6}}, {});
  EXPECT_EQ(exif_orientation(as_long), 0);
  EXPECT_FALSE(set_exif_upright(as_long));
  std::string none = PayloadBuilder(false).build({{0x010f, 2, 4, 0}}, {});
  const std::string before = none;
  EXPECT_TRUE(set_exif_upright(none));
  EXPECT_EQ(none, before);
}

}  // namespace
}  // namespace plumo
