// SPDX-License-Identifier: Apache-2.0
// A JPEG output takes a JPEG input's metadata segments as they stand, through the built
// binary: each case is a small JPEG made here with its segments laid out by hand, and the
// output's segments are compared with the input's byte for byte, the EXIF's pixel size
// aside. PNG and WebP inputs' EXIF payloads, and the blocks of other containers, become
// segments of their own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo_file/metadata/photo_metadata.hpp"
#include "test_support.hpp"

namespace {

using plumo_test::RunResult;
using plumo_test::TempDir;

using Bytes = std::vector<unsigned char>;

// Odd sides, as a camera's crop may leave them.
constexpr int kWidth = 131;
constexpr int kHeight = 97;
// What the camera's EXIF says of its full-size photograph: the output's size must replace it.
constexpr unsigned kCameraWidth = 4032;
constexpr unsigned kCameraHeight = 3024;

cv::Mat test_photo() {
  cv::Mat photo(kHeight, kWidth, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(photo, cv::RNG::UNIFORM, 30, 220);
  return photo;
}

Bytes encoded_jpeg() {
  Bytes bytes;
  if (!cv::imencode(".jpg", test_photo(), bytes)) std::abort();
  return bytes;
}

// Bytes that look enciphered: no reader can tell their structure, so none may touch them.
std::string opaque_bytes(size_t count, uint32_t seed) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes += static_cast<char>(seed >> 24);
  }
  return bytes;
}

// ------------------------------------------------------------------ an EXIF payload laid out by hand

struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::string value;     // in the payload's byte order; over four bytes it goes after the directory
  int points_to = -1;    // a LONG that holds the offset of directory `points_to` (or -2: the thumbnail)
};

// A TIFF structure of `directories` one after the other, their values after each; the first
// directory's next-directory link goes to the last when `linked` (IFD1), and the thumbnail's
// bytes close it.
class ExifLayout {
 public:
  explicit ExifLayout(bool big_endian) : big_(big_endian) {}

  std::string u16(uint32_t value) const {
    std::string s(2, '\0');
    s[big_ ? 0 : 1] = static_cast<char>(value >> 8);
    s[big_ ? 1 : 0] = static_cast<char>(value);
    return s;
  }
  std::string u32(uint32_t value) const {
    return big_ ? u16(value >> 16) + u16(value & 0xffff) : u16(value & 0xffff) + u16(value >> 16);
  }

  std::string build(const std::vector<std::vector<Entry>>& directories, bool linked, const std::string& thumbnail) const {
    std::vector<uint32_t> at;
    uint32_t offset = 8;
    for (const auto& directory : directories) {
      at.push_back(offset);
      offset += 2 + 12 * static_cast<uint32_t>(directory.size()) + 4;
      for (const Entry& entry : directory) {
        if (entry.value.size() > 4) offset += static_cast<uint32_t>((entry.value.size() + 1) & ~size_t(1));
      }
    }
    const uint32_t thumbnail_at = offset;
    std::string out = big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    out += u32(8);
    for (size_t d = 0; d < directories.size(); ++d) {
      const auto& directory = directories[d];
      uint32_t data_at = at[d] + 2 + 12 * static_cast<uint32_t>(directory.size()) + 4;
      std::string data;
      out += u16(static_cast<uint32_t>(directory.size()));
      for (const Entry& entry : directory) {
        out += u16(entry.tag) + u16(entry.type) + u32(entry.count);
        if (entry.points_to >= 0) {
          out += u32(at[static_cast<size_t>(entry.points_to)]);
        } else if (entry.points_to == -2) {
          out += u32(thumbnail_at);
        } else if (entry.value.size() > 4) {
          out += u32(data_at + static_cast<uint32_t>(data.size()));
          data += entry.value;
          if (entry.value.size() % 2 != 0) data += '\0';
        } else {
          out += entry.value + std::string(4 - entry.value.size(), '\0');
        }
      }
      out += u32(d == 0 && linked ? at.back() : 0);
      out += data;
    }
    return out + thumbnail;
  }

 private:
  bool big_;
};

constexpr uint16_t kShort = 3, kLong = 4, kRational = 5, kAscii = 2, kUndefined = 7;

struct ExifShape {
  bool big_endian = false;
  uint16_t size_type = kLong;          // of PixelXDimension and PixelYDimension
  std::string maker_note;              // an opaque maker note, when not empty
  std::string thumbnail;               // an IFD1 thumbnail, when not empty
};

// A camera's EXIF payload that states the pixel size `width` x `height`.
std::string exif_payload(const ExifShape& shape, unsigned width, unsigned height) {
  const ExifLayout layout(shape.big_endian);
  const auto size_entry = [&](uint16_t tag, unsigned value) {
    if (shape.size_type == kShort) return Entry{tag, kShort, 1, layout.u16(value)};
    if (shape.size_type == kRational) return Entry{tag, kRational, 1, layout.u32(value) + layout.u32(1)};
    return Entry{tag, kLong, 1, layout.u32(value)};
  };
  std::vector<std::vector<Entry>> directories;
  directories.push_back({Entry{0x010f, kAscii, 5, std::string("Acme\0", 5)},
                         Entry{0x0110, kAscii, 9, std::string("Pocket 7\0", 9)},
                         Entry{0x0112, kShort, 1, layout.u16(1)},
                         Entry{0x0213, kShort, 1, layout.u16(1)},  // YCbCrPositioning
                         Entry{0x8769, kLong, 1, "", 1}});
  std::vector<Entry> exif = {Entry{0x9003, kAscii, 20, std::string("2024:05:06 07:08:09\0", 20)}};
  if (!shape.maker_note.empty()) {
    exif.push_back(Entry{0x927c, kUndefined, static_cast<uint32_t>(shape.maker_note.size()), shape.maker_note});
  }
  exif.push_back(size_entry(0xa002, width));
  exif.push_back(size_entry(0xa003, height));
  directories.push_back(exif);
  if (!shape.thumbnail.empty()) {
    directories.push_back({Entry{0x0103, kShort, 1, layout.u16(6)},
                           Entry{0x0201, kLong, 1, "", -2},
                           Entry{0x0202, kLong, 1, layout.u32(static_cast<uint32_t>(shape.thumbnail.size()))}});
  }
  return layout.build(directories, !shape.thumbnail.empty(), shape.thumbnail);
}

// ------------------------------------------------------------------ segments

struct Segment {
  unsigned char marker;
  std::string payload;
  bool operator==(const Segment& other) const { return marker == other.marker && payload == other.payload; }
};

std::ostream& operator<<(std::ostream& os, const Segment& s) {
  char name[8];
  std::snprintf(name, sizeof name, "%02x", s.marker);
  return os << name << ":" << s.payload.size() << ":" << s.payload.substr(0, 12);
}

std::string segment_bytes(const Segment& s) {
  const size_t length = s.payload.size() + 2;
  return std::string{'\xff', static_cast<char>(s.marker), static_cast<char>(length >> 8), static_cast<char>(length)} + s.payload;
}

// The APPn and COM segments of a JPEG up to its first scan, in order.
std::vector<Segment> metadata_segments(const Bytes& jpeg) {
  std::vector<Segment> found;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xff && jpeg[at + 1] != 0xda) {
    const size_t length = (size_t(jpeg[at + 2]) << 8) | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size()) break;
    const unsigned char marker = jpeg[at + 1];
    if ((marker >= 0xe0 && marker <= 0xef) || marker == 0xfe) {
      found.push_back(Segment{marker, std::string(jpeg.begin() + at + 4, jpeg.begin() + at + 2 + length)});
    }
    at += 2 + length;
  }
  return found;
}

// The encoder's JPEG with `segments` put in after its JFIF segment (and the JFIF left out
// when `without_jfif`).
Bytes jpeg_with(const std::vector<Segment>& segments, bool without_jfif = false) {
  const Bytes plain = encoded_jpeg();
  if (plain[3] != 0xe0) std::abort();
  const size_t after_jfif = 4 + ((size_t(plain[4]) << 8) | plain[5]);
  Bytes out(plain.begin(), plain.begin() + (without_jfif ? 2 : static_cast<std::ptrdiff_t>(after_jfif)));
  for (const Segment& s : segments) {
    const std::string bytes = segment_bytes(s);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(after_jfif), plain.end());
  return out;
}

Segment exif_segment(const ExifShape& shape, unsigned width, unsigned height) {
  return Segment{0xe1, std::string("Exif\0\0", 6) + exif_payload(shape, width, height)};
}

const std::string xmp_head("http://ns.adobe.com/xap/1.0/\0", 29);

std::string xmp_packet(const std::string& properties) {
  return "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" " +
         properties + "/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// An extended XMP: the main packet names the extension by its digest, and the extension's
// bytes come in two segments, each "http://ns.adobe.com/xmp/extension/\0", the digest, the
// full length and the part's offset.
std::vector<Segment> extended_xmp_segments() {
  const std::string digest = "0123456789ABCDEF0123456789ABCDEF";
  const std::string extension = xmp_packet("dc:description=\"" + std::string(3000, 'w') + "\"");
  const std::string head("http://ns.adobe.com/xmp/extension/\0", 35);
  const auto be32 = [](size_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const size_t half = extension.size() / 2;
  return {Segment{0xe1, xmp_head + xmp_packet("xmpNote:HasExtendedXMP=\"" + digest + "\"")},
          Segment{0xe1, head + digest + be32(extension.size()) + be32(0) + extension.substr(0, half)},
          Segment{0xe1, head + digest + be32(extension.size()) + be32(half) + extension.substr(half)}};
}

// Photoshop's resource block: the IPTC (0x0404), the resolution (0x03ED), the IPTC's digest
// (0x0425) and a thumbnail (0x040C).
Segment photoshop_segment() {
  const auto be = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  const auto resource = [&](uint16_t id, const std::string& data) {
    std::string r = "8BIM" + be(id, 2) + std::string(2, '\0') + be(static_cast<uint32_t>(data.size()), 4) + data;
    return data.size() % 2 != 0 ? r + '\0' : r;
  };
  const std::string caption = "Boats in the morning light";
  // IIM: 1:90 the character set (UTF-8), 2:00 the record's version, 2:120 the caption.
  const std::string iim = std::string("\x1c\x01\x5a\x00\x03\x1b\x25\x47", 8) + std::string("\x1c\x02\x00\x00\x02\x00\x04", 7) +
                          std::string("\x1c\x02\x78", 3) + be(static_cast<uint32_t>(caption.size()), 2) + caption;
  return Segment{0xed, std::string("Photoshop 3.0\0", 14) + resource(0x03ed, be(72 << 16, 4) + be(1, 2) + be(1, 2) + be(72 << 16, 4) + be(1, 2) + be(1, 2)) +
                           resource(0x0404, iim) + resource(0x0425, opaque_bytes(16, 3)) +
                           resource(0x040c, opaque_bytes(301, 4))};
}

Segment adobe_segment(int transform) {
  return Segment{0xee, std::string("Adobe\0\x64\0\0\0\0", 11) + static_cast<char>(transform)};
}

// ------------------------------------------------------------------ runs

struct Outcome {
  RunResult result;
  Bytes output;
};

Outcome enhance(const TempDir& dir, const std::string& input_name, const Bytes& input, const std::vector<std::string>& options) {
  plumo_test::write_file(dir.file(input_name), std::string(input.begin(), input.end()));
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-i", input_name, "-o", "out.jpg"});
  Outcome run{plumo_test::run_plumo(args, dir.path()), {}};
  const std::string text = plumo_test::read_file(dir.file("out.jpg"));
  run.output.assign(text.begin(), text.end());
  // Only the reason line is kept, without the photograph's name.
  std::istringstream lines(run.result.err);
  std::string reasons;
  const std::string named = "plumo: " + input_name + ": ";
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, named.size(), named) == 0) reasons += "plumo: " + line.substr(named.size()) + "\n";
  }
  run.result.err = reasons;
  return run;
}

const std::vector<std::string> kModes[] = {{"-s"}, {}};

// The output's segments after its own JFIF, which comes first.
std::vector<Segment> after_own_jfif(const Bytes& output, const char* label) {
  std::vector<Segment> segments = metadata_segments(output);
  if (segments.empty() || segments[0].marker != 0xe0 || segments[0].payload.compare(0, 5, std::string("JFIF\0", 5)) != 0) {
    ADD_FAILURE() << label << ": the output does not open with its own JFIF segment";
    return segments;
  }
  segments.erase(segments.begin());
  return segments;
}

// ------------------------------------------------------------------ JPEG to JPEG

struct CopyCase {
  const char* name;
  // The input's segments, and those the output holds after its JFIF, for an EXIF that states
  // the given pixel size.
  std::vector<Segment> (*input)(unsigned width, unsigned height);
  std::vector<Segment> (*expected)(unsigned width, unsigned height);
  std::string reason;
  bool input_without_jfif = false;
};

ExifShape with_maker_note() {
  ExifShape shape;
  shape.maker_note = "ACME\0\x01" + opaque_bytes(700, 17);
  return shape;
}

ExifShape with_thumbnail() {
  ExifShape shape;
  const Bytes thumbnail = [] {
    Bytes bytes;
    cv::imencode(".jpg", cv::Mat(12, 16, CV_8UC3, cv::Scalar(9, 99, 199)), bytes);
    return bytes;
  }();
  shape.thumbnail.assign(thumbnail.begin(), thumbnail.end());
  return shape;
}

ExifShape big_endian_short_sizes() {
  ExifShape shape;
  shape.big_endian = true;
  shape.size_type = kShort;
  shape.maker_note = opaque_bytes(64, 23);
  return shape;
}

ExifShape rational_sizes() {
  ExifShape shape;
  shape.size_type = kRational;
  return shape;
}

const CopyCase copy_cases[] = {
    {"maker note with an enciphered blob",
     [](unsigned w, unsigned h) { return std::vector<Segment>{exif_segment(with_maker_note(), w, h)}; },
     [](unsigned w, unsigned h) { return std::vector<Segment>{exif_segment(with_maker_note(), w, h)}; }, ""},
    {"IFD1 thumbnail",
     [](unsigned w, unsigned h) { return std::vector<Segment>{exif_segment(with_thumbnail(), w, h)}; },
     [](unsigned w, unsigned h) { return std::vector<Segment>{exif_segment(with_thumbnail(), w, h)}; }, ""},
    {"big-endian EXIF with SHORT sizes",
     [](unsigned w, unsigned h) { return std::vector<Segment>{exif_segment(big_endian_short_sizes(), w, h)}; },
     [](unsigned w, unsigned h) { return std::vector<Segment>{exif_segment(big_endian_short_sizes(), w, h)}; }, ""},
    {"PixelXDimension as a RATIONAL",
     [](unsigned w, unsigned h) { return std::vector<Segment>{exif_segment(rational_sizes(), w, h)}; },
     // Neither field is set: both are kept as the camera wrote them, and named.
     [](unsigned, unsigned) { return std::vector<Segment>{exif_segment(rational_sizes(), kCameraWidth, kCameraHeight)}; },
     "plumo: metadata copied as it stands: EXIF (PixelXDimension, PixelYDimension not set to the output's size)\n"},
    {"extended XMP over two segments", [](unsigned, unsigned) { return extended_xmp_segments(); },
     [](unsigned, unsigned) { return extended_xmp_segments(); }, ""},
    {"Photoshop block with IPTC, resolution, digest and thumbnail",
     [](unsigned, unsigned) { return std::vector<Segment>{photoshop_segment()}; },
     [](unsigned, unsigned) { return std::vector<Segment>{photoshop_segment()}; }, ""},
    {"two comments", [](unsigned, unsigned) { return std::vector<Segment>{{0xfe, "first"}, {0xfe, "second, longer"}}; },
     [](unsigned, unsigned) { return std::vector<Segment>{{0xfe, "first"}, {0xfe, "second, longer"}}; }, ""},
    {"vendor APP3 and APP15 around the EXIF",
     [](unsigned w, unsigned h) {
       return std::vector<Segment>{{0xe3, "Meta\0" + opaque_bytes(90, 5)}, exif_segment(ExifShape(), w, h),
                                   {0xef, "Samsung" + opaque_bytes(33, 6)}};
     },
     [](unsigned w, unsigned h) {
       return std::vector<Segment>{{0xe3, "Meta\0" + opaque_bytes(90, 5)}, exif_segment(ExifShape(), w, h),
                                   {0xef, "Samsung" + opaque_bytes(33, 6)}};
     },
     ""},
    {"Adobe segment with transform 1 (YCbCr) kept",
     [](unsigned, unsigned) { return std::vector<Segment>{adobe_segment(1), {0xfe, "after"}}; },
     [](unsigned, unsigned) { return std::vector<Segment>{adobe_segment(1), {0xfe, "after"}}; }, ""},
    {"Adobe segment with transform 0 left out",
     [](unsigned, unsigned) { return std::vector<Segment>{{0xfe, "before"}, adobe_segment(0), {0xfe, "after"}}; },
     [](unsigned, unsigned) { return std::vector<Segment>{{0xfe, "before"}, {0xfe, "after"}}; }, ""},
    {"Adobe segment with transform 2 (YCCK) left out",
     [](unsigned, unsigned) { return std::vector<Segment>{adobe_segment(2)}; },
     [](unsigned, unsigned) { return std::vector<Segment>{}; }, ""},
    {"input's JFIF replaced, its JFXX extension first",
     [](unsigned w, unsigned h) {
       return std::vector<Segment>{{0xe0, std::string("JFIF\0\x01\x02\x01\x01\x2c\x01\x2c\0\0", 14)},
                                   exif_segment(ExifShape(), w, h), {0xe0, std::string("JFXX\0\x13", 6) + opaque_bytes(40, 8)}};
     },
     [](unsigned w, unsigned h) {
       return std::vector<Segment>{{0xe0, std::string("JFXX\0\x13", 6) + opaque_bytes(40, 8)}, exif_segment(ExifShape(), w, h)};
     },
     "", true},
};

TEST(JpegToJpeg, KeepsTheInputsSegmentsAsTheyStandButForThePixelSize) {
  for (const CopyCase& c : copy_cases) {
    const Bytes input = jpeg_with(c.input(kCameraWidth, kCameraHeight), c.input_without_jfif);
    const std::vector<Segment> expected = c.expected(kWidth, kHeight);
    for (const auto& mode : kModes) {
      const std::string label = std::string(c.name) + (mode.empty() ? "" : " (-s)");
      TempDir dir;
      const Outcome run = enhance(dir, "in.jpg", input, mode);
      ASSERT_EQ(run.result.status, 0) << label << ": " << run.result.err;
      EXPECT_EQ(run.result.err, c.reason) << label;
      EXPECT_EQ(after_own_jfif(run.output, label.c_str()), expected) << label;
      EXPECT_EQ(cv::imdecode(run.output, cv::IMREAD_COLOR).size(), cv::Size(kWidth, kHeight)) << label;
    }
  }
}

// The library reads what was copied as a reader of the output will: the maker note's
// bytes, the thumbnail, the IPTC caption beside the other resources, the output's size.
TEST(JpegToJpeg, CopiedBlocksReadBackThroughTheLibrary) {
  const Bytes input = jpeg_with({exif_segment(with_thumbnail(), kCameraWidth, kCameraHeight), photoshop_segment()});
  TempDir dir;
  const Outcome run = enhance(dir, "in.jpg", input, {"-s"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  auto image = Exiv2::ImageFactory::open(run.output.data(), static_cast<long>(run.output.size()));
  image->readMetadata();
  const Exiv2::ExifData& exif = image->exifData();
  EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.Make"))->toString(), "Acme");
  EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension"))->toLong(), kWidth);
  EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelYDimension"))->toLong(), kHeight);
  EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.YCbCrPositioning"))->toLong(), 1);
  const Exiv2::DataBuf thumbnail = Exiv2::ExifThumbC(exif).copy();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(thumbnail.pData_), static_cast<size_t>(thumbnail.size_)),
            with_thumbnail().thumbnail);
  const auto caption = image->iptcData().findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
  ASSERT_NE(caption, image->iptcData().end());
  EXPECT_EQ(caption->toString(), "Boats in the morning light");
}

// An EXIF segment that the library cannot read is still the user's: a JPEG output holds it
// as it stands, and the reason line says it was not understood.
TEST(JpegToJpeg, ExifTheLibraryCannotReadIsCopiedAndNamed) {
  const Segment unreadable{0xe1, std::string("Exif\0\0", 6) + std::string(40, 'Z')};
  const Bytes input = jpeg_with({unreadable, {0xfe, "kept"}});
  TempDir dir;
  const Outcome run = enhance(dir, "in.jpg", input, {"-s"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(after_own_jfif(run.output, "unreadable"), (std::vector<Segment>{unreadable, {0xfe, "kept"}}));
  const std::string prefix = "plumo: metadata copied as it stands: EXIF (";
  const std::string suffix = ")\n";
  const std::string& err = run.result.err;
  ASSERT_GT(err.size(), prefix.size() + suffix.size()) << err;
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix) << err;
}

// The walk's bounds, on the read and write functions themselves: a segment whose length runs
// past the bytes ends the walk, and what came before it is still copied; segments after the
// first scan are the image's, never the walk's.
TEST(JpegToJpeg, CutSegmentEndsTheWalkAndScanEndsIt) {
  const std::string comment = segment_bytes({0xfe, "before the cut"});
  const struct {
    const char* name;
    std::string bytes;
    std::vector<Segment> expected;
  } cases[] = {
      {"length past the end", "\xff\xd8" + comment + std::string("\xff\xe3\xff\xf0" "Meta", 8),
       {{0xfe, "before the cut"}}},
      {"length below two", "\xff\xd8" + comment + std::string("\xff\xe3\x00\x01", 4) + segment_bytes({0xfe, "after"}),
       {{0xfe, "before the cut"}}},
      {"segment after the scan", "\xff\xd8" + comment + std::string("\xff\xda\x00\x02", 4) + segment_bytes({0xfe, "in the scan"}),
       {{0xfe, "before the cut"}}},
      {"fill bytes before a marker", "\xff\xd8\xff\xff\xff" + comment.substr(1), {{0xfe, "before the cut"}}},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(data, c.bytes.size());
    Bytes output = encoded_jpeg();
    const plumo::MetadataReport report = metadata.apply_to(output, cv::Size(kWidth, kHeight));
    EXPECT_TRUE(report.empty()) << c.name << ": " << report.not_copied << " / " << report.copied_as_it_stands;
    EXPECT_EQ(after_own_jfif(output, c.name), c.expected) << c.name;
  }
}

// ------------------------------------------------------------------ other containers to JPEG

uint32_t png_crc(const std::string& bytes) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// The encoder's PNG with an eXIf chunk of `payload` after its header.
Bytes png_with_exif(const std::string& payload) {
  Bytes png;
  cv::imencode(".png", test_photo(), png);
  const std::string body = "eXIf" + payload;
  const std::string chunk = be32(static_cast<uint32_t>(payload.size())) + body + be32(png_crc(body));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// The encoder's lossless WebP made extended, with an EXIF chunk of `payload`.
Bytes webp_with_exif(const std::string& payload) {
  Bytes simple;
  cv::imencode(".webp", test_photo(), simple, {cv::IMWRITE_WEBP_QUALITY, 101});
  const auto le24 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)}; };
  std::string body = "WEBPVP8X" + le32(10) + std::string("\x08\0\0\0", 4) + le24(kWidth - 1) + le24(kHeight - 1);
  body.append(simple.begin() + 12, simple.end());
  body += "EXIF" + le32(static_cast<uint32_t>(payload.size())) + payload;
  if (payload.size() % 2 != 0) body += '\0';
  const std::string file = "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
  return Bytes(file.begin(), file.end());
}

struct RawExifCase {
  const char* name;
  const char* input_name;
  Bytes input;
  std::vector<Segment> expected;
  std::string reason;
};

// A PNG's or WebP's own EXIF payload used to be re-encoded by the library on its way to a
// JPEG, its thumbnail and maker note lost.
TEST(OtherInputToJpeg, ExifPayloadBecomesAnExifSegmentAsItStands) {
  const ExifShape shape = with_maker_note();
  ExifShape huge;
  huge.maker_note = opaque_bytes(70000, 9);
  const RawExifCase cases[] = {
      {"PNG eXIf", "in.png", png_with_exif(exif_payload(shape, kCameraWidth, kCameraHeight)),
       {exif_segment(shape, kWidth, kHeight)}, ""},
      {"WebP EXIF with a JPEG's prefix", "in.webp",
       webp_with_exif(std::string("Exif\0\0", 6) + exif_payload(with_thumbnail(), kCameraWidth, kCameraHeight)),
       {exif_segment(with_thumbnail(), kWidth, kHeight)}, ""},
  };
  for (const RawExifCase& c : cases) {
    TempDir dir;
    const Outcome run = enhance(dir, c.input_name, c.input, {"-s"});
    ASSERT_EQ(run.result.status, 0) << c.name << ": " << run.result.err;
    EXPECT_EQ(run.result.err, c.reason) << c.name;
    EXPECT_EQ(after_own_jfif(run.output, c.name), c.expected) << c.name;
  }
}

// An EXIF over one segment's 64 KB cannot go onto a JPEG as it stands: the library's encoder
// makes it fit by leaving out its entries over 20 kB (here the maker note), which the line
// names, and every other entry goes on.
TEST(OtherInputToJpeg, ExifOverASegmentLosesOnlyItsLargeEntriesAndNamesThem) {
  ExifShape huge;
  huge.maker_note = opaque_bytes(70000, 9);
  TempDir dir;
  const Outcome run = enhance(dir, "in.png", png_with_exif(exif_payload(huge, kCameraWidth, kCameraHeight)), {"-s"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "plumo: metadata not copied: EXIF (1 entry over 20 kB left out, as the EXIF was over 64 kB)\n");
  const std::vector<Segment> segments = after_own_jfif(run.output, "huge");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].marker, 0xe1);
  EXPECT_EQ(segments[0].payload.compare(0, 6, std::string("Exif\0\0", 6)), 0);
  EXPECT_EQ(segments[0].payload.find(huge.maker_note.substr(0, 64)), std::string::npos);
  Exiv2::ExifData exif;
  Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(segments[0].payload.data() + 6),
                            static_cast<uint32_t>(segments[0].payload.size() - 6));
  const auto width = exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension"));
  ASSERT_NE(width, exif.end());
  EXPECT_EQ(width->toLong(), kWidth);
  EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote")), exif.end());
}

// An RGB display profile of `size` bytes: header, the white point, then bytes that do not
// compress away.
std::string rgb_profile(uint32_t size) {
  std::string icc = be32(size) + "test" + be32(0x02100000) + "mntrRGB XYZ ";
  icc.resize(36, '\0');
  icc += "acsp";
  icc.resize(68, '\0');
  icc += be32(0x0000f6d6) + be32(0x00010000) + be32(0x0000d32d);
  icc.resize(128, '\0');
  icc += be32(1) + "wtpt" + be32(144) + be32(20) + std::string("XYZ \0\0\0\0", 8) + be32(0x0000f351) +
         be32(0x00010000) + be32(0x000116cc);
  return icc + opaque_bytes(size - icc.size(), 31);
}

// A profile over one segment's size goes in numbered chunks, which put together give it back.
TEST(OtherInputToJpeg, ProfileOverOneSegmentIsSplitIntoNumberedChunks) {
  const std::string profile = rgb_profile(150000);
  uLongf packed_size = compressBound(static_cast<uLong>(profile.size()));
  Bytes packed(packed_size);
  if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(profile.data()), profile.size(), 9) != Z_OK) {
    std::abort();
  }
  const std::string body = "iCCP" + std::string("ICC profile\0\0", 13) + std::string(packed.begin(), packed.begin() + packed_size);
  const std::string chunk = be32(static_cast<uint32_t>(body.size() - 4)) + body + be32(png_crc(body));
  Bytes png;
  cv::imencode(".png", test_photo(), png);
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());

  TempDir dir;
  const Outcome run = enhance(dir, "in.png", png, {"-s"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  const std::vector<Segment> segments = after_own_jfif(run.output, "profile");
  ASSERT_EQ(segments.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < segments.size(); ++i) {
    ASSERT_EQ(segments[i].marker, 0xe2);
    ASSERT_GE(segments[i].payload.size(), 14u);
    EXPECT_EQ(segments[i].payload.substr(0, 12), std::string("ICC_PROFILE\0", 12));
    EXPECT_EQ(segments[i].payload[12], static_cast<char>(i + 1));
    EXPECT_EQ(segments[i].payload[13], 3);
    joined += segments[i].payload.substr(14);
  }
  EXPECT_EQ(joined, profile);
}

// The blocks of a TIFF (which the library reads from its tags) each become a JPEG segment:
// the IPTC inside a Photoshop resource block, the profile in its chunks, the XMP with the
// output's pixel size.
TEST(OtherInputToJpeg, TiffBlocksBecomeTheirOwnSegments) {
  Bytes tiff;
  cv::imencode(".tiff", test_photo(), tiff);
  auto image = Exiv2::ImageFactory::open(tiff.data(), static_cast<long>(tiff.size()));
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  exif["Exif.Image.Make"] = "Acme";
  exif["Exif.Photo.PixelXDimension"] = uint32_t(kCameraWidth);
  image->setExifData(exif);
  Exiv2::XmpData xmp;
  xmp["Xmp.dc.title"] = "Harbour at dawn";
  xmp["Xmp.exif.PixelXDimension"] = "4032";
  image->setXmpData(xmp);
  Exiv2::IptcData iptc;
  iptc["Iptc.Application2.Caption"] = "Boats in the morning light";
  image->setIptcData(iptc);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.open();
  Bytes input(static_cast<size_t>(io.size()));
  io.read(input.data(), static_cast<long>(input.size()));
  io.close();

  TempDir dir;
  const Outcome run = enhance(dir, "in.tiff", input, {"-s"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  std::vector<unsigned char> markers;
  for (const Segment& s : after_own_jfif(run.output, "TIFF")) markers.push_back(s.marker);
  EXPECT_EQ(markers, (std::vector<unsigned char>{0xe1, 0xe1, 0xed}));
  auto back = Exiv2::ImageFactory::open(run.output.data(), static_cast<long>(run.output.size()));
  back->readMetadata();
  EXPECT_EQ(back->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make"))->toString(), "Acme");
  EXPECT_EQ(back->exifData().findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension"))->toLong(), kWidth);
  EXPECT_EQ(back->xmpData().findKey(Exiv2::XmpKey("Xmp.exif.PixelXDimension"))->toString(), std::to_string(kWidth));
  const auto caption = back->iptcData().findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
  ASSERT_NE(caption, back->iptcData().end());
  EXPECT_EQ(caption->toString(), "Boats in the morning light");
}

// The XMP of an output file as the library reads it: key to value.
std::map<std::string, std::string> output_xmp(const std::string& path) {
  std::map<std::string, std::string> values;
  auto image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  for (const Exiv2::Xmpdatum& datum : image->xmpData()) values[datum.key()] = datum.toString();
  return values;
}

// A JPEG's extended XMP was dropped from every other output, its packet pointing at nothing.
// An output that holds one packet now holds both parts joined; a JPEG keeps its segments.
TEST(JpegExtendedXmp, JoinedIntoOnePacketWhereTheOutputHoldsOne) {
  const std::vector<Segment> whole = extended_xmp_segments();
  const std::vector<Segment> cut = {whole[0], whole[1]};
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    const char* output;
    std::string reason;
    bool description;
  };
  const Case cases[] = {
      {"whole onto PNG", whole, "out.png", "", true},
      {"whole onto WebP", whole, "out.webp", "", true},
      {"whole onto TIFF", whole, "out.tif", "", true},
      {"cut onto PNG", cut, "out.png", "plumo: in.jpg: metadata not copied: extended XMP (a part of it is missing)\n",
       false},
      {"cut onto JPEG", cut, "out.jpg", "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Bytes input = jpeg_with(c.segments);
    plumo_test::write_file(dir.file("in.jpg"), std::string(input.begin(), input.end()));
    const plumo_test::RunResult run = plumo_test::run_plumo({"-s", "-i", "in.jpg", "-o", c.output}, dir.path());
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, c.reason) << c.name;
    const std::map<std::string, std::string> xmp = output_xmp(dir.file(c.output));
    EXPECT_EQ(xmp.count("Xmp.dc.description") == 1, c.description) << c.name;
    if (c.description) {
      EXPECT_NE(xmp.at("Xmp.dc.description").find(std::string(3000, 'w')), std::string::npos) << c.name;
      EXPECT_EQ(xmp.count("Xmp.xmpNote.HasExtendedXMP"), 0u) << c.name;
    }
  }
}

// Bytes after the image's end (a preview that a maker note points to by its place in the file,
// or the further images of a multi-picture file) cannot follow the new image: they are named,
// and the index that points at them is left out with them.
TEST(JpegTrailer, BytesAfterTheImageAreNamedAndTheirIndexLeftOut) {
  const Segment index{0xe2, std::string("MPF\0MM\0*\0\0\0\x08", 12) + opaque_bytes(40, 3)};
  const Segment comment{0xfe, "kept"};
  Bytes input = jpeg_with({index, comment});
  const std::string trailer = "\xff\xd8\xff\xdb preview \xff\xd9";
  input.insert(input.end(), trailer.begin(), trailer.end());
  TempDir dir;
  const Outcome run = enhance(dir, "in.jpg", input, {"-s"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "plumo: metadata not copied: the " + std::to_string(trailer.size()) +
                                " bytes after the image's end (a camera's preview or further images)\n");
  EXPECT_EQ(after_own_jfif(run.output, "trailer"), (std::vector<Segment>{comment}));

  const Outcome without = enhance(dir, "plain.jpg", jpeg_with({index, comment}), {"-s"});
  EXPECT_EQ(without.result.err, "");
  EXPECT_EQ(after_own_jfif(without.output, "no trailer"), (std::vector<Segment>{index, comment}));
}

}  // namespace

namespace {

// A Photoshop block's other resources (the resolution, the IPTC's digest, a thumbnail) were
// dropped from every other output without a word: only a JPEG keeps its segment, and the others
// say what they leave out.
TEST(PhotoshopBlock, OtherResourcesStayOnAJpegAndAreNamedElsewhere) {
  const Bytes input = jpeg_with({photoshop_segment()});
  for (const char* output : {"out.jpg", "out.png", "out.tif"}) {
    TempDir dir;
    plumo_test::write_file(dir.file("in.jpg"), std::string(input.begin(), input.end()));
    const plumo_test::RunResult run = plumo_test::run_plumo({"-s", "-i", "in.jpg", "-o", output}, dir.path());
    ASSERT_EQ(run.status, 0) << output << ": " << run.err;
    const bool jpeg = std::string(output) == "out.jpg";
    const std::string format = std::string(output) == "out.png" ? "PNG" : "TIFF";
    EXPECT_EQ(run.err, jpeg ? "" : "plumo: in.jpg: metadata not copied: Photoshop resources (3 besides the IPTC; " + format +
                                       " takes the IPTC only)\n")
        << output;
    auto image = Exiv2::ImageFactory::open(dir.file(output));
    image->readMetadata();
    const auto caption = image->iptcData().findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
    ASSERT_NE(caption, image->iptcData().end()) << output;
    EXPECT_EQ(caption->toString(), "Boats in the morning light") << output;
  }
}

}  // namespace
