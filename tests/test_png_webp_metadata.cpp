// SPDX-License-Identifier: Apache-2.0
// A PNG's and a WebP's metadata as this program writes them in their own chunks: every block
// read back by our walkers, by libpng, by libwebp's demuxer and by Exiv2 is the bytes given,
// the pixels decode as the encoder wrote them, and what cannot go in is named. Then through
// the built binary: a camera's EXIF payload (maker note, thumbnail) keeps its bytes.
#include <gtest/gtest.h>
#include <png.h>
#include <webp/demux.h>
#include <zlib.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/metadata/exif_payload.hpp"
#include "photo_file/metadata/icc_profile.hpp"
#include "photo_file/metadata/png_chunks.hpp"
#include "photo_file/metadata/webp_chunks.hpp"
#include "photo_file/output_container_check.hpp"
#include "codec_fixtures.hpp"
#include "test_support.hpp"

namespace plumo {
namespace {

using metadata_detail::Bytes;
using metadata_detail::CarriedBlocks;
using metadata_detail::Drop;
using metadata_detail::comment_block;
using metadata_detail::exif_block;
using metadata_detail::icc_block;
using metadata_detail::iptc_block;
using metadata_detail::xmp_block;

// Copies the bytes one for one, so a std::string can be searched with find() for chunk tags and
// payloads in an encoded file.
std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writes the low 16 bits of value at out[at] and out[at+1]; big-endian puts the high byte first,
// little-endian second. For example, 0x0112 becomes 01 12 big-endian and 12 01 little-endian.
// There is no bounds check, so out must already be long enough.
void put16(std::string& out, size_t at, uint32_t value, bool big) {
  out[at + (big ? 0 : 1)] = static_cast<char>(value >> 8);
  out[at + (big ? 1 : 0)] = static_cast<char>(value & 0xff);
}

// Splits value into two 16-bit halves and puts the high half at at (big-endian) or at+2
// (little-endian). For example, 8 little-endian gives 08 00 00 00, and big-endian gives 00 00 00
// 08.
void put32(std::string& out, size_t at, uint32_t value, bool big) {
  put16(out, at + (big ? 0 : 2), value >> 16, big);
  put16(out, at + (big ? 2 : 0), value & 0xffff, big);
}

// Writes one 12-byte TIFF directory entry: tag, type, count, then the four-byte value-or-offset
// field. The caller picks the offsets so that entries, next-directory links and out-of-line data
// line up.
void entry(std::string& out, size_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value, bool big) {
  put16(out, at, tag, big);
  put16(out, at + 2, type, big);
  put32(out, at + 4, count, big);
  // A single SHORT sits in the first two bytes of the four-byte field in either byte order. The
  // field is zeroed first, and then the value goes at at+8, so the other two bytes read as zero.
  if (type == 3 && count == 1) {
    put32(out, at + 8, 0, big);
    put16(out, at + 8, value, big);
  } else {
    put32(out, at + 8, value, big);
  }
}

// The maker note: opaque bytes that only the camera's maker reads, with zeros, high bytes and
// what looks like offsets into the payload.
const std::string maker_note("Nikon\0\x02\x10\0\0MM\0*\0\0\0\x08\xff\xfe\x01\x7f\x80\x00\xc3\xa9 enciphered \x9d\x01", 40);

// A camera's TIFF structure: the first directory (make, orientation, the EXIF directory, the
// second directory), the EXIF directory (pixel size 4000 x 3000, the maker note), the second
// directory pointing at a thumbnail-like tail. The pixel size is of `pixel_type` with
// `pixel_count` values.
std::string camera_exif(bool big, uint16_t pixel_type = 4, uint32_t pixel_count = 1) {
  // Layout of the 162 bytes: 8-byte header, first directory at 8 (2 + 3 × 12 + 4 = 42 bytes, up to
  // 50), EXIF directory at 50 (also 42, up to 92), second directory at 92 (2 + 2 × 12 + 4 = 30, up
  // to 122), then the 40-byte maker note at 122 to 162. The thumbnail is appended at 162.
  std::string out(162, '\0');
  out.replace(0, 4, big ? std::string("MM\0*", 4) : std::string("II*\0", 4));
  // The first directory starts right after the 8-byte header.
  put32(out, 4, 8, big);
  // The first directory holds three entries, at 10, 22 and 34.
  put16(out, 8, 3, big);
  // Four ASCII bytes fit in the value field, so the text is written over that field at 10 + 8 = 18
  // on the next line.
  entry(out, 10, 0x010f, 2, 4, 0, big);  // Make, "Acm" inline
  out.replace(18, 4, std::string("Acm\0", 4));
  entry(out, 22, 0x0112, 3, 1, 6, big);  // Orientation
  // Points at the EXIF directory at offset 50, where the next entries are written.
  entry(out, 34, 0x8769, 4, 1, 50, big);
  // The next-directory link follows the three entries (10 + 36 = 46). It points the chain at the
  // second directory at 92.
  put32(out, 46, 92, big);  // the second directory
  put16(out, 50, 3, big);
  // With the default LONG and a count of one, the pixel size sits in the field. The pixel_type = 3
  // and pixel_count = 2 variant writes two SHORTs in the same four bytes, which one CameraExif
  // test uses as fields that cannot be set.
  entry(out, 52, 0xa002, pixel_type, pixel_count, 4000, big);
  entry(out, 64, 0xa003, pixel_type, pixel_count, 3000, big);
  // The maker note is UNDEFINED (type 7), 40 bytes long, and stored out of line at offset 122,
  // past the three directories.
  entry(out, 76, 0x927c, 7, static_cast<uint32_t>(maker_note.size()), 122, big);
  // A zero link ends the chain after the EXIF directory.
  put32(out, 88, 0, big);
  put16(out, 92, 2, big);
  // Seven head bytes, fifty filler bytes and two tail bytes make 59 bytes. The filler is i × 37 +
  // 11 cut to a char, so the bytes differ from one another and include high values.
  std::string thumbnail("\xff\xd8\xff\xdb\0\x43\0", 7);
  for (int i = 0; i < 50; ++i) thumbnail += static_cast<char>(i * 37 + 11);
  thumbnail += "\xff\xd9";
  // The two entries give the tail's offset (162, where it is appended) and its length (59), so a
  // reader can find the bytes past the structure.
  entry(out, 94, 0x0201, 4, 1, 162, big);
  entry(out, 106, 0x0202, 4, 1, static_cast<uint32_t>(thumbnail.size()), big);
  // Ends the second directory's chain.
  put32(out, 118, 0, big);
  out.replace(122, maker_note.size(), maker_note);
  // 162 + 59 = 221 bytes in all. This is the size the ChunkLimit test relies on, and it is odd, so
  // a WebP chunk holding it needs a padding byte.
  return out + thumbnail;
}

// A complete XMP packet with a title. Every reader must return it byte-equal, and the Exiv2 check
// looks for the title's words in it.
const std::string xmp_packet =
    "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt>"
    "<rdf:li xml:lang=\"x-default\">Harbour at dawn</rdf:li></rdf:Alt></dc:title></rdf:Description>"
    "</rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";

// IPTC datasets: the coded character set (UTF-8), the record version, a caption.
std::string dataset(int record, int number, const std::string& value) {
  // Each dataset is a 0x1C marker, the record and dataset numbers, a two-byte big-endian length,
  // and the value. Only values under 65536 bytes fit that length.
  std::string out = {'\x1c', static_cast<char>(record), static_cast<char>(number)};
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xff);
  return out + value;
}
// The sizes are 5 + 3, 5 + 2 and 5 + 33, which total 53. The odd total makes iptc_resource add its
// padding byte.
const std::string iptc_datasets = dataset(1, 90, "\x1b%G") + dataset(2, 0, std::string("\0\x04", 2)) +
                                  dataset(2, 120, "Boats in the morning light, caf\xc3\xa9");

// Writes the most significant byte first by shifting 24, 16, 8 and 0; the cast keeps the low eight
// bits each time.
void append_be32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

// Fills all five blocks, so a writer that takes everything reports no drops. `big` picks the EXIF
// byte order, and the comment varies with the case.
CarriedBlocks all_blocks(bool big, const std::string& comment) {
  CarriedBlocks blocks;
  blocks.block[exif_block] = camera_exif(big);
  blocks.block[xmp_block] = xmp_packet;
  blocks.block[iptc_block] = iptc_datasets;
  blocks.block[icc_block] = plumo_test::display_profile();
  blocks.block[comment_block] = comment;
  return blocks;
}

// The fixed seed makes every call give the same 53 × 37 pixels. For four channels the rectangle's
// alpha is 128 and the rest is random; for three channels the fourth scalar is ignored.
cv::Mat test_photo(int channels) {
  cv::Mat photo(37, 53, channels == 4 ? CV_8UC4 : CV_8UC3);
  cv::RNG rng(5);
  rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
  cv::rectangle(photo, cv::Rect(5, 5, 20, 12), cv::Scalar(30, 200, 90, 128), cv::FILLED);
  return photo;
}

// Each drop becomes "name (reason); ", so an empty string means nothing was dropped. Tests compare
// the whole text, including the order and the trailing separator.
std::string drops_text(const std::vector<Drop>& drops) {
  std::string text;
  for (const Drop& drop : drops) text += drop.block + " (" + drop.reason + "); ";
  return text;
}

// IMREAD_UNCHANGED keeps alpha and depth as stored. A zero NORM_INF distance then means every
// sample is equal, so adding metadata changed no image data.
void expect_same_pixels(const Bytes& with_metadata, const Bytes& plain) {
  const cv::Mat a = cv::imdecode(with_metadata, cv::IMREAD_UNCHANGED);
  const cv::Mat b = cv::imdecode(plain, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.type(), b.type());
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
}

// ------------------------------------------------------------------ PNG

struct PngChunk {
  std::string type;
  Bytes data;
};

// A PNG's chunks, each with its CRC checked.
std::vector<PngChunk> png_chunks(const Bytes& png) {
  // Chunks start after the 8-byte signature. Each chunk adds 12 bytes: length, type and CRC. Fewer
  // than 12 trailing bytes end the walk without a failure.
  std::vector<PngChunk> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = metadata_detail::read_be32(&png[at]);
    // Written as a subtraction, because at + 12 <= size holds here; adding length to at could
    // overflow.
    if (length > png.size() - at - 12) {
      ADD_FAILURE() << "a chunk beyond the file";
      break;
    }
    // The CRC covers the type and the data, which is length + 4 bytes starting at the type.
    const uint32_t crc = static_cast<uint32_t>(::crc32(0L, &png[at + 4], static_cast<uInt>(length + 4)));
    EXPECT_EQ(crc, metadata_detail::read_be32(&png[at + 8 + length]));
    chunks.push_back(PngChunk{std::string(reinterpret_cast<const char*>(&png[at + 4]), 4),
                              Bytes(png.begin() + at + 8, png.begin() + at + 8 + length)});
    at += 12 + length;
  }
  return chunks;
}

// A chunk matches when its type is equal and its data starts with the keyword and its NUL
// separator. For example, "ICC profile" compares the first 12 bytes. An empty keyword matches the
// first chunk of that type.
const PngChunk* find_chunk(const std::vector<PngChunk>& chunks, const std::string& type, const std::string& keyword = "") {
  for (const PngChunk& chunk : chunks) {
    if (chunk.type == type && as_string(chunk.data).compare(0, keyword.size() + (keyword.empty() ? 0 : 1),
                                                           keyword + std::string(keyword.empty() ? 0 : 1, '\0')) == 0) {
      return &chunk;
    }
  }
  return nullptr;
}

std::string inflated(const unsigned char* data, size_t size) {
  // uncompress fails when the output needs more than this 1 MiB buffer. The "<broken>" result then
  // never equals a real block, so the comparison fails visibly.
  std::string out(1 << 20, '\0');
  uLongf length = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &length, data, static_cast<uLong>(size)) != Z_OK) return "<broken>";
  out.resize(length);
  return out;
}

// The bytes of an ImageMagick raw profile text ("\niptc\n     123\n" then hex lines of at most
// 72 characters), checked against that form.
std::string raw_profile_bytes(const std::string& text, const std::string& name) {
  // The text starts with "\n" + name + "\n", followed by eight right-aligned decimal digits for
  // the byte count and then newline-separated hex lines.
  const std::string head = "\n" + name + "\n";
  EXPECT_EQ(text.compare(0, head.size(), head), 0);
  const size_t digits_end = text.find('\n', head.size());
  EXPECT_EQ(digits_end, head.size() + 8) << "the length right-aligned in eight places";
  // std::stoul skips the leading spaces of the right-aligned count; for example, "     227" gives
  // 227.
  const size_t length = std::stoul(text.substr(head.size(), 8));
  std::string bytes;
  size_t line_start = digits_end + 1;
  // Each line decodes two hex digits per byte. A line of 72 characters holds 36 bytes, and an
  // empty line adds nothing.
  while (line_start < text.size()) {
    const size_t line_end = text.find('\n', line_start);
    EXPECT_NE(line_end, std::string::npos);
    if (line_end == std::string::npos) break;
    EXPECT_LE(line_end - line_start, 72u);
    // Stops before an odd last digit, so the byte-count check below catches a line missing half a
    // byte.
    for (size_t i = line_start; i + 1 < line_end; i += 2) {
      bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    line_start = line_end + 1;
  }
  // Catches text cut short or carrying extra lines, because the decoded bytes must match the
  // declared count.
  EXPECT_EQ(bytes.size(), length);
  return bytes;
}

// Wraps the datasets in a resource block: the signature and two id bytes, two zero bytes for an
// empty name, a four-byte big-endian size, the data, and a pad to an even length. For example, 53
// bytes of datasets become 8 + 4 + 53 + 1 = 66 bytes.
std::string iptc_resource(const std::string& datasets) {
  std::string resource("8BIM\x04\x04\0\0", 8);
  append_be32(resource, static_cast<uint32_t>(datasets.size()));
  resource += datasets;
  if (datasets.size() % 2 != 0) resource += '\0';
  return resource;
}

// Folds each two-byte UTF-8 sequence into one byte. For example, C3 A9 gives ((0x03) << 6) | 0x29
// = 0xE9. It handles only two-byte sequences, and only the tEXt cases, whose comments have none
// longer, pass through it.
std::string latin1_of_utf8(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xc0 && i + 1 < text.size()) {
      out += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What libpng reads of a PNG, every warning and error kept.
struct LibpngRead {
  // Errors and warnings are appended here in order. An empty string means libpng read the file
  // without a single complaint.
  std::string messages;
  std::string profile_name;
  std::string profile;
  std::string exif;
  // Pairs of keyword and text, in the order libpng returns them, so libpng_text finds the first
  // text for a keyword.
  std::vector<std::pair<std::string, std::string>> texts;  // keyword, text as libpng gives it
  // Stays at -2 when no text has the keyword Comment, so the compression check fails instead of
  // matching by chance.
  int compression_of_comment = -2;
};

// The read cursor, shared by the read callback and the error callbacks through libpng's io and
// error pointers. `at` only moves forward, and `messages` points into the LibpngRead being filled.
struct MemoryPng {
  const Bytes* bytes;
  size_t at;
  std::string* messages;
};

// Reads the whole file, including chunks after IDAT. It then copies the profile, the EXIF and the
// texts into std::strings before libpng frees its memory. After an error, the fields hold what was
// read so far, and the error is in messages.
LibpngRead libpng_read(const Bytes& png) {
  LibpngRead read;
  MemoryPng source{&png, 0, &read.messages};
  png_structp reader = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &source,
      [](png_structp p, png_const_charp message) {
        *static_cast<MemoryPng*>(png_get_error_ptr(p))->messages += std::string("error: ") + message + "; ";
        // Jumps back to the setjmp below, because libpng's error handler must not return.
        png_longjmp(p, 1);
      },
      [](png_structp p, png_const_charp message) {
        *static_cast<MemoryPng*>(png_get_error_ptr(p))->messages += std::string("warning: ") + message + "; ";
      });
  png_infop info = png_create_info_struct(reader);
  png_set_read_fn(reader, &source, [](png_structp p, png_bytep out, png_size_t count) {
    auto* from = static_cast<MemoryPng*>(png_get_io_ptr(p));
    // at never passes the size, so this subtraction cannot wrap. A short file becomes a libpng
    // error instead of a read past the buffer.
    if (count > from->bytes->size() - from->at) png_error(p, "read past the end");
    std::memcpy(out, from->bytes->data() + from->at, count);
    from->at += count;
  });
  // The jump target must be set before the first call that can fail. An error returns here with a
  // nonzero value and skips the copies.
  if (setjmp(png_jmpbuf(reader)) == 0) {
    png_read_png(reader, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_size = 0;
    // Returns nonzero only when an iCCP was read. The name and profile belong to libpng, so they
    // are copied before the destroy below.
    if (png_get_iCCP(reader, info, &name, &compression, &profile, &profile_size) != 0) {
      read.profile_name = name;
      read.profile.assign(reinterpret_cast<const char*>(profile), profile_size);
    }
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(reader, info, &exif_size, &exif) != 0) read.exif.assign(reinterpret_cast<const char*>(exif), exif_size);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(reader, info, &texts, &count);
    for (int i = 0; i < count; ++i) {
      // iTXt entries (compression of PNG_ITXT_COMPRESSION_NONE or above) carry their length in
      // itxt_length, while tEXt and zTXt entries use text_length.
      const size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length : texts[i].text_length;
      read.texts.emplace_back(texts[i].key, std::string(texts[i].text, length));
      // A later Comment text would overwrite this value; the files tested hold one.
      if (std::string(texts[i].key) == "Comment") read.compression_of_comment = texts[i].compression;
    }
  }
  png_destroy_read_struct(&reader, &info, nullptr);
  return read;
}

// Returns "<absent>" when no text has the keyword, so a missing text never equals an empty one.
std::string libpng_text(const LibpngRead& read, const std::string& keyword) {
  for (const auto& text : read.texts) {
    if (text.first == keyword) return text.second;
  }
  return "<absent>";
}

struct PngCase {
  const char* name;
  int channels;
  bool big_endian;
  std::string comment;
  // The chunk type the writer is expected to pick for the comment. The cases show Latin-1 text in
  // tEXt, and both wider characters and a tab in iTXt.
  const char* comment_chunk;
};

// gtest prints a parameter through this in failure messages and test names, so the case name shows
// instead of raw bytes.
void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

class PngMetadata : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngMetadata, EveryBlockReadsBackAsGivenAndThePixelsStay) {
  const PngCase& c = GetParam();
  Bytes plain;
  std::string error;
  ASSERT_TRUE(encode_image("out.png", test_photo(c.channels), plain, error)) << error;
  // Sets a resolution of 300 by 300 on the plain file, so a pHYs chunk is already there when the
  // metadata goes in. The expected order below places it.
  metadata_detail::set_png_physical_size(plain, metadata_detail::Resolution{300, 300, false});
  const CarriedBlocks blocks = all_blocks(c.big_endian, c.comment);
  // Checks that the fixture profile is valid, so a later drop of the profile cannot come from the
  // fixture itself.
  ASSERT_EQ(metadata_detail::icc_profile_fault(blocks.block[icc_block]), "");
  Bytes png = plain;
  // An empty text means all five blocks went in.
  EXPECT_EQ(drops_text(metadata_detail::put_png_metadata(png, blocks)), "");
  EXPECT_EQ(output_container_fault(png), "");

  // Our own walkers.
  const std::vector<PngChunk> chunks = png_chunks(png);
  // Collapses runs of one type, so several IDAT chunks count once. The comment's iTXt still shows
  // separately, because zTXt stands between it and the XMP's iTXt.
  std::vector<std::string> order;
  for (const PngChunk& chunk : chunks) {
    if (order.empty() || order.back() != chunk.type) order.push_back(chunk.type);
  }
  const std::vector<std::string> expected_order = {"IHDR", "pHYs", "iCCP", "eXIf", "iTXt", "zTXt", c.comment_chunk, "IDAT", "IEND"};
  EXPECT_EQ(order, expected_order);
  metadata_detail::SortedInput sorted;
  ASSERT_TRUE(metadata_detail::sort_png(png.data(), png.size(), sorted));
  EXPECT_EQ(std::string(sorted.exif_payload.begin(), sorted.exif_payload.end()), blocks.block[exif_block]);
  EXPECT_EQ(sorted.comment, c.comment);
  // pHYs keeps whole pixels per metre, so 300 dpi comes back close to 300 but not exactly.
  // Rounding makes the check exact.
  EXPECT_DOUBLE_EQ(std::round(sorted.resolution.x), 300);
  const PngChunk* xmp = find_chunk(chunks, "iTXt", "XML:com.adobe.xmp");
  ASSERT_NE(xmp, nullptr);
  std::string keyword;
  std::string text;
  ASSERT_TRUE(metadata_detail::read_png_text("iTXt", xmp->data, 1 << 20, keyword, text));
  EXPECT_EQ(text, xmp_packet);
  // The 22 bytes are the 17-byte keyword, its NUL, compression flag 0, method 0, an empty language
  // tag with its NUL, and an empty translated keyword with its NUL.
  EXPECT_EQ(as_string(xmp->data).substr(0, 22), std::string("XML:com.adobe.xmp\0\0\0\0\0", 22)) << "uncompressed, no language";
  const PngChunk* iptc = find_chunk(chunks, "zTXt", "Raw profile type iptc");
  ASSERT_NE(iptc, nullptr);
  ASSERT_TRUE(metadata_detail::read_png_text("zTXt", iptc->data, 1 << 20, keyword, text));
  EXPECT_EQ(raw_profile_bytes(text, "iptc"), iptc_resource(iptc_datasets));
  const PngChunk* icc = find_chunk(chunks, "iCCP", "ICC profile");
  ASSERT_NE(icc, nullptr);
  // "ICC profile" and its NUL take 12 bytes. Byte 12 is the compression method, and the deflated
  // profile starts at 13.
  EXPECT_EQ(icc->data[12], 0) << "compression method";
  EXPECT_EQ(inflated(icc->data.data() + 13, icc->data.size() - 13), blocks.block[icc_block]);

  // libpng, with not one warning.
  const LibpngRead read = libpng_read(png);
  EXPECT_EQ(read.messages, "");
  EXPECT_EQ(read.profile_name, "ICC profile");
  EXPECT_EQ(read.profile, blocks.block[icc_block]);
  EXPECT_EQ(read.exif, blocks.block[exif_block]);
  EXPECT_EQ(libpng_text(read, "XML:com.adobe.xmp"), xmp_packet);
  // libpng returns tEXt as stored, in Latin-1, with PNG_TEXT_COMPRESSION_NONE. It returns iTXt as
  // UTF-8 with PNG_ITXT_COMPRESSION_NONE. The expected text and compression follow the case's
  // chunk.
  const bool latin1 = std::string(c.comment_chunk) == "tEXt";
  EXPECT_EQ(libpng_text(read, "Comment"), latin1 ? latin1_of_utf8(c.comment) : c.comment);
  EXPECT_EQ(read.compression_of_comment, latin1 ? PNG_TEXT_COMPRESSION_NONE : PNG_ITXT_COMPRESSION_NONE);
  EXPECT_EQ(raw_profile_bytes(libpng_text(read, "Raw profile type iptc"), "iptc"), iptc_resource(iptc_datasets));

  // Exiv2, as other tools read the file.
  auto image = Exiv2::ImageFactory::open(png.data(), static_cast<long>(png.size()));
  image->readMetadata();
  const auto make = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make"));
  ASSERT_NE(make, image->exifData().end());
  EXPECT_EQ(make->toString(), "Acm");
  const auto caption = image->iptcData().findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
  ASSERT_NE(caption, image->iptcData().end());
  EXPECT_EQ(caption->toString(), "Boats in the morning light, caf\xc3\xa9");
  EXPECT_NE(image->xmpPacket().find("Harbour at dawn"), std::string::npos);

  expect_same_pixels(png, plain);
}

// The lambda names each instance after its case, so the names must be valid test-name characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngMetadata,
    ::testing::Values(PngCase{"RgbLittleEndianLatin1Comment", 3, false, "Caf\xc3\xa9 on the pier", "tEXt"},
                      PngCase{"RgbBigEndianUtf8Comment", 3, true, "\xe6\xb8\xaf at dawn \xe2\x80\x94 calm", "iTXt"},
                      PngCase{"RgbaBigEndianAsciiComment", 4, true, "Taken from the pier", "tEXt"},
                      PngCase{"RgbaLittleEndianCommentWithATab", 4, false, "Pier\tnorth", "iTXt"}),
    [](const ::testing::TestParamInfo<PngCase>& info) { return std::string(info.param.name); });

// A whole PNG chunk of `type` around `data`, with its checksum (spoilt where `damaged`).
Bytes png_chunk(const char* type, const std::string& data, bool damaged = false) {
  // Builds a chunk as length (data only), type, data and CRC. The CRC is over the type and data,
  // starting four bytes in. `type` must have four characters.
  Bytes chunk;
  metadata_detail::append_be32(chunk, static_cast<uint32_t>(data.size()));
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<unsigned char>(type[i]));
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uint32_t crc = static_cast<uint32_t>(::crc32(0L, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
  // Flipping the lowest bit always gives a wrong checksum.
  metadata_detail::append_be32(chunk, damaged ? crc ^ 1 : crc);
  return chunk;
}

// `text` as zlib's compress() deflates it.
std::string deflated(const std::string& text) {
  // compressBound is the largest output compress() can make. The zlib-wrapped stream it writes is
  // the form zTXt data takes after its keyword and method byte.
  uLongf packed = compressBound(text.size());
  Bytes out(packed);
  // A helper outside a test body cannot ASSERT, so a failure stops the binary instead of returning
  // a wrong chunk.
  if (compress(out.data(), &packed, reinterpret_cast<const Bytef*>(text.data()), text.size()) != Z_OK) std::abort();
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(packed));
}

// An eXIf after the image data is still the file's EXIF, as libpng reads it.
TEST(PngRead, ExifAfterTheImageDataIsRead) {
  Bytes png;
  std::string error;
  ASSERT_TRUE(encode_image("out.png", test_photo(3), png, error)) << error;
  const std::string exif = camera_exif(true);
  const Bytes chunk = png_chunk("eXIf", exif);
  // IEND is the last 12 bytes (no data), so the eXIf lands after the image data and before the
  // end.
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  metadata_detail::SortedInput sorted;
  ASSERT_TRUE(metadata_detail::sort_png(png.data(), png.size(), sorted));
  EXPECT_EQ(std::string(sorted.exif_payload.begin(), sorted.exif_payload.end()), exif);
  EXPECT_EQ(libpng_read(png).exif, exif);
}

// The EXIF as older writers put it in a PNG: "Exif\0\0" and the payload in a raw profile text,
// read where the file has no eXIf; a text that is cut or holds other bytes is not.
TEST(PngRead, ExifInARawProfileTextIsReadWhenWhole) {
  const std::string exif = camera_exif(false);
  std::string hex;
  // The six-byte prefix plus the 221-byte structure makes 227 bytes, and 227 is the count written
  // in the eight digits.
  const std::string payload = std::string("Exif\0\0", 6) + exif;
  for (size_t i = 0; i < payload.size(); ++i) {
    static const char digits[] = "0123456789abcdef";
    // A newline comes before every 36 bytes (72 hex digits). The hex therefore starts with the
    // newline that ends the count's line, as the raw-profile form has it.
    if (i % 36 == 0) hex += '\n';
    hex += digits[static_cast<unsigned char>(payload[i]) >> 4];
    hex += digits[static_cast<unsigned char>(payload[i]) & 0xf];
  }
  char length[16];
  // %8zu right-aligns the count in eight places; 227 gives five spaces, then 227.
  std::snprintf(length, sizeof length, "%8zu", payload.size());
  const std::string whole = std::string("\nexif\n") + length + hex + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string read;
  };
  // The header and count take 14 bytes and a newline follows, so index 40 falls among the first
  // line's hex digits. The "cut short" case drops the final newline and two digits, leaving one
  // byte fewer than the count.
  const Case cases[] = {
      {"whole", whole, exif},
      {"cut short", whole.substr(0, whole.size() - 3), ""},
      {"another byte among the digits", whole.substr(0, 40) + "x" + whole.substr(41), ""},
      {"a length beyond its digits", std::string("\nexif\n99999999") + hex + "\n", ""},
  };
  for (const Case& c : cases) {
    Bytes png;
    // cv::imencode writes no eXIf, so the raw-profile text is the only EXIF the file has.
    ASSERT_TRUE(cv::imencode(".png", test_photo(3), png));
    // The 21-byte keyword, its NUL and compression method 0 make the 23-byte head before the
    // deflated text.
    const Bytes chunk = png_chunk("zTXt", std::string("Raw profile type exif\0\0", 23) + deflated(c.text));
    // The 8-byte signature and the 25-byte IHDR chunk (12 + 13) end at 33, so the text goes right
    // after IHDR.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    metadata_detail::SortedInput sorted;
    ASSERT_TRUE(metadata_detail::sort_png(png.data(), png.size(), sorted)) << c.name;
    EXPECT_EQ(std::string(sorted.exif_payload.begin(), sorted.exif_payload.end()), c.read) << c.name;
  }
}

// A compressed text that inflates beyond what may be kept is not read.
TEST(PngRead, CommentThatInflatesPastTheLimitIsNotRead) {
  // The text inflates to exactly 100000 bytes. The limit is inclusive: 100000 reads it and 99999
  // does not.
  const std::string text(100000, 'a');
  // Keyword, NUL and compression method 0, then the deflated text.
  Bytes data = as_bytes(std::string("Comment\0\0", 9) + deflated(text));
  std::string keyword;
  std::string read;
  EXPECT_TRUE(metadata_detail::read_png_text("zTXt", data, 100000, keyword, read));
  EXPECT_EQ(read, text);
  EXPECT_FALSE(metadata_detail::read_png_text("zTXt", data, 99999, keyword, read));
  // Drops the stream's last four bytes, so the inflate cannot complete even though the limit
  // allows the size.
  data.resize(data.size() - 4);  // cut short
  EXPECT_FALSE(metadata_detail::read_png_text("zTXt", data, 100000, keyword, read));
}

// ------------------------------------------------------------------ WebP

struct RiffChunk {
  std::string tag;
  Bytes data;
};

// A RIFF file is "RIFF", a little-endian size (the file minus those 8 bytes) and "WEBP"; chunks
// start at 12. Each chunk is a four-character tag, a little-endian length, the data, and a zero
// byte when the length is odd.
std::vector<RiffChunk> riff_chunks(const Bytes& webp) {
  std::vector<RiffChunk> chunks;
  EXPECT_EQ(metadata_detail::read_le32(&webp[4]), webp.size() - 8);
  for (size_t at = 12; at + 8 <= webp.size();) {
    const size_t length = metadata_detail::read_le32(&webp[at + 4]);
    if (length > webp.size() - at - 8) {
      ADD_FAILURE() << "a chunk beyond the file";
      break;
    }
    chunks.push_back(RiffChunk{std::string(reinterpret_cast<const char*>(&webp[at]), 4),
                               Bytes(webp.begin() + at + 8, webp.begin() + at + 8 + length)});
    // The padding byte is skipped after odd lengths. If the last odd chunk lacks it, at passes the
    // size, which the check below flags.
    at += 8 + length + (length & 1);
    EXPECT_LE(at, webp.size()) << "a chunk without its padding byte";
  }
  return chunks;
}

// Returns "<absent>" when the demuxer finds no chunk and "<two>" when it finds a second one. A
// duplicate chunk therefore fails the comparison instead of passing on the first copy. The bytes
// point into the file, so they are copied before the iterator is released.
std::string demuxed_chunk(WebPDemuxer* demuxer, const char* tag) {
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demuxer, tag, 1, &chunk) == 0) return "<absent>";
  std::string bytes(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
  const bool second = WebPDemuxNextChunk(&chunk) != 0;
  WebPDemuxReleaseChunkIterator(&chunk);
  return second ? "<two>" : bytes;
}

struct WebpCase {
  const char* name;
  int channels;
  bool lossless;
  bool with_icc;
  std::vector<std::string> tags;  // the chunks in their order
  // The VP8X flag value the demuxer must report. The cases differ by 0x20 where the ICCP chunk is
  // left out and by 0x10 where there is alpha.
  uint32_t flags;
};

void PrintTo(const WebpCase& c, std::ostream* os) { *os << c.name; }

class WebpMetadata : public ::testing::TestWithParam<WebpCase> {};

TEST_P(WebpMetadata, EveryBlockReadsBackAsGivenAndThePixelsStay) {
  const WebpCase& c = GetParam();
  const cv::Mat photo = test_photo(c.channels);
  Bytes plain;
  // OpenCV treats a WebP quality above 100 as lossless, so 101 selects VP8L and 90 selects lossy
  // VP8.
  ASSERT_TRUE(cv::imencode(".webp", photo, plain, {cv::IMWRITE_WEBP_QUALITY, c.lossless ? 101 : 90}));
  CarriedBlocks blocks = all_blocks(false, "a comment");
  if (!c.with_icc) blocks.block[icc_block].clear();
  Bytes webp = plain;
  // WebP carries neither IPTC nor a comment, so both are named, in this order; the other three
  // blocks go in.
  EXPECT_EQ(drops_text(metadata_detail::put_webp_metadata(webp, blocks)),
            "IPTC (WebP stores none); comment (WebP stores none); ");
  EXPECT_EQ(output_container_fault(webp), "");

  std::vector<std::string> tags;
  for (const RiffChunk& chunk : riff_chunks(webp)) tags.push_back(chunk.tag);
  // The profile goes before the image data, and EXIF and XMP go after it. Lossless with alpha
  // lists no ALPH chunk, because VP8L carries its own alpha.
  EXPECT_EQ(tags, c.tags);
  EXPECT_EQ(metadata_detail::webp_exif_payload(webp.data(), webp.size()), blocks.block[exif_block]);

  const WebPData data = {webp.data(), webp.size()};
  WebPDemuxer* demuxer = WebPDemux(&data);
  ASSERT_NE(demuxer, nullptr);
  EXPECT_EQ(WebPDemuxGetI(demuxer, WEBP_FF_FORMAT_FLAGS), c.flags);
  // The canvas size comes from the extended header the writer adds, so it must be the photo's 53 ×
  // 37.
  EXPECT_EQ(WebPDemuxGetI(demuxer, WEBP_FF_CANVAS_WIDTH), static_cast<uint32_t>(photo.cols));
  EXPECT_EQ(WebPDemuxGetI(demuxer, WEBP_FF_CANVAS_HEIGHT), static_cast<uint32_t>(photo.rows));
  EXPECT_EQ(demuxed_chunk(demuxer, "EXIF"), blocks.block[exif_block]);
  EXPECT_EQ(demuxed_chunk(demuxer, "XMP "), xmp_packet);
  EXPECT_EQ(demuxed_chunk(demuxer, "ICCP"), c.with_icc ? plumo_test::display_profile() : "<absent>");
  WebPIterator frame;
  ASSERT_NE(WebPDemuxGetFrame(demuxer, 1, &frame), 0);
  EXPECT_EQ(frame.has_alpha != 0, c.channels == 4);
  WebPDemuxReleaseIterator(&frame);
  // The demuxer is deleted only after both iterators have been released.
  WebPDemuxDelete(demuxer);

  auto image = Exiv2::ImageFactory::open(webp.data(), static_cast<long>(webp.size()));
  image->readMetadata();
  const auto make = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make"));
  ASSERT_NE(make, image->exifData().end());
  EXPECT_EQ(make->toString(), "Acm");

  expect_same_pixels(webp, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebpMetadata,
    ::testing::Values(WebpCase{"Lossy", 3, false, true, {"VP8X", "ICCP", "VP8 ", "EXIF", "XMP "}, 0x2c},
                      WebpCase{"LossyWithoutProfile", 3, false, false, {"VP8X", "VP8 ", "EXIF", "XMP "}, 0x0c},
                      WebpCase{"Lossless", 3, true, true, {"VP8X", "ICCP", "VP8L", "EXIF", "XMP "}, 0x2c},
                      WebpCase{"LossyWithAlpha", 4, false, true, {"VP8X", "ICCP", "ALPH", "VP8 ", "EXIF", "XMP "}, 0x3c},
                      WebpCase{"LosslessWithAlpha", 4, true, true, {"VP8X", "ICCP", "VP8L", "EXIF", "XMP "}, 0x3c}),
    [](const ::testing::TestParamInfo<WebpCase>& info) { return std::string(info.param.name); });

TEST(WebpRead, ExifChunkIsThePayloadWithoutTheExifPrefix) {
  const std::string exif = camera_exif(true);
  Bytes plain;
  ASSERT_TRUE(cv::imencode(".webp", test_photo(3), plain));
  CarriedBlocks blocks;
  blocks.block[exif_block] = exif;
  Bytes webp = plain;
  ASSERT_EQ(drops_text(metadata_detail::put_webp_metadata(webp, blocks)), "");
  EXPECT_EQ(metadata_detail::webp_exif_payload(webp.data(), webp.size()), exif);
  // The same chunk as some writers lay it out, "Exif\0\0" first.
  const Bytes tag = {'E', 'X', 'I', 'F'};
  // Finds the EXIF chunk's tag. at + 8 is where its data starts, and at + 4 is its length.
  const size_t at = std::search(webp.begin(), webp.end(), tag.begin(), tag.end()) - webp.begin();
  ASSERT_LT(at, webp.size());
  // 227 is odd, like 221, so the padding byte already after the data still lines up after six
  // bytes are inserted.
  webp.insert(webp.begin() + at + 8, {'E', 'x', 'i', 'f', 0, 0});
  metadata_detail::put_le32(&webp[at + 4], static_cast<uint32_t>(exif.size() + 6));
  // The RIFF size must grow by six as well, or the walk would see a file shorter than its bytes.
  metadata_detail::put_le32(&webp[4], static_cast<uint32_t>(webp.size() - 8));
  EXPECT_EQ(metadata_detail::webp_exif_payload(webp.data(), webp.size()), exif);
  // Cut inside the chunk: nothing is read past the end.
  EXPECT_EQ(metadata_detail::webp_exif_payload(webp.data(), at + 20), "");
}

// ------------------------------------------------------------------ what cannot go in

struct RefusedCase {
  const char* name;
  const char* extension;
  // Index into CarriedBlocks::block and into block_names, whose entry must begin the single
  // expected drop text.
  int block;
  std::string bytes;
  std::string reason;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedBlock : public ::testing::TestWithParam<RefusedCase> {};

// The block is named and left out; the others go in and the file stays sound.
TEST_P(RefusedBlock, IsNamedAndTheOthersGoIn) {
  const RefusedCase& c = GetParam();
  Bytes plain;
  ASSERT_TRUE(cv::imencode(c.extension, test_photo(3), plain));
  CarriedBlocks blocks;
  blocks.block[xmp_block] = xmp_packet;
  // Only this block and the XMP are given. Exactly one drop is expected, and the XMP shows the
  // writer still puts in what it takes.
  blocks.block[c.block] = c.bytes;
  Bytes out = plain;
  const bool png = std::string(c.extension) == ".png";
  const std::vector<Drop> drops =
      png ? metadata_detail::put_png_metadata(out, blocks) : metadata_detail::put_webp_metadata(out, blocks);
  EXPECT_EQ(drops_text(drops), std::string(metadata_detail::block_names[c.block]) + " (" + c.reason + "); ");
  EXPECT_EQ(output_container_fault(out), "");
  const std::string text = as_string(out);
  EXPECT_NE(text.find(xmp_packet), std::string::npos);
  // The refused bytes must appear nowhere in the output, not even in part of a chunk.
  EXPECT_EQ(text.find(c.bytes), std::string::npos);
  // The plain encodings carry none of these tags, so finding one would mean a chunk or a text for
  // a refused block was written anyway.
  for (const char* tag : {"eXIf", "iCCP", "Comment", "EXIF", "ICCP"}) EXPECT_EQ(text.find(tag), std::string::npos) << tag;
  expect_same_pixels(out, plain);
}

// Each case pairs a block the writer must refuse with the exact reason it gives: an EXIF with
// bytes before its TIFF header, a profile cut to 300 bytes, a grey profile for RGB pixels, comment
// bytes that are neither Latin-1 nor UTF-8 text or that contain a zero, and any comment on WebP.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBlock,
    ::testing::Values(
        RefusedCase{"PngExifWithItsJpegPrefix", ".png", exif_block, "Exif\0\0" + camera_exif(false), "not a TIFF structure"},
        RefusedCase{"WebpExifWithItsJpegPrefix", ".webp", exif_block, "Exif\0\0" + camera_exif(false), "not a TIFF structure"},
        RefusedCase{"PngProfileOfWrongSize", ".png", icc_block, plumo_test::display_profile().substr(0, 300), "not a valid profile"},
        RefusedCase{"WebpGreyProfile", ".webp", icc_block, plumo_test::display_profile("GRAY"), "for GRAY pixels, the output's are RGB"},
        RefusedCase{"PngCommentOfControlBytes", ".png", comment_block, std::string("\x01\xff\xfe\0", 4),
                    "neither Latin-1 nor UTF-8 text"},
        RefusedCase{"PngUtf8CommentWithAZero", ".png", comment_block, std::string("caf\xc3\xa9\0", 6),
                    "neither Latin-1 nor UTF-8 text"},
        RefusedCase{"WebpComment", ".webp", comment_block, "Taken from the pier", "WebP stores none"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A block over a chunk's (or the file's) limit is named, never written cut.
TEST(ChunkLimit, BlockOverItIsNamedAndTheRestGoesIn) {
  Bytes png;
  ASSERT_TRUE(cv::imencode(".png", test_photo(3), png));
  CarriedBlocks blocks;
  blocks.block[exif_block] = camera_exif(false);      // 221 bytes
  blocks.block[comment_block] = "Taken from the pier";  // 27 bytes with its keyword
  // One byte under the EXIF's 221 bytes. At limit + 1 below, the same EXIF fits, so a block
  // exactly at the limit goes in. The 27-byte comment fits both limits.
  const size_t limit = blocks.block[exif_block].size() - 1;
  Bytes out = png;
  EXPECT_EQ(drops_text(metadata_detail::put_png_metadata(out, blocks, limit)), "EXIF (larger than a PNG chunk holds); ");
  EXPECT_EQ(output_container_fault(out), "");
  EXPECT_EQ(as_string(out).find("eXIf"), std::string::npos);
  EXPECT_NE(as_string(out).find("Taken from the pier"), std::string::npos);
  out = png;
  EXPECT_EQ(drops_text(metadata_detail::put_png_metadata(out, blocks, limit + 1)), "");

  // A WebP whose file limit leaves room for the header and the EXIF chunk alone: the profile
  // before it and the XMP after it are named.
  Bytes webp;
  ASSERT_TRUE(cv::imencode(".webp", test_photo(3), webp));
  blocks = all_blocks(false, "");
  blocks.block[iptc_block].clear();
  // 8 bytes of chunk head, 221 bytes of data and 1 padding byte make 230.
  const size_t exif_chunk = 8 + blocks.block[exif_block].size() + (blocks.block[exif_block].size() & 1);
  out = webp;
  // The limit leaves room for the original file, the 18-byte extended header chunk and the EXIF
  // chunk alone. The XMP after the EXIF and the profile before the image data are named, and the
  // file comes out exactly that size.
  EXPECT_EQ(drops_text(metadata_detail::put_webp_metadata(out, blocks, webp.size() + 18 + exif_chunk)),
            "XMP (larger than a WebP file holds); ICC profile (larger than a WebP file holds); ");
  EXPECT_EQ(output_container_fault(out), "");
  EXPECT_EQ(out.size(), webp.size() + 18 + exif_chunk);
  EXPECT_EQ(metadata_detail::webp_exif_payload(out.data(), out.size()), blocks.block[exif_block]);
}

// Bytes that are not the encoder's whole file are left as they are, every block named.
TEST(EncodedFile, ThatDoesNotWalkIsLeftAsItIs) {
  const CarriedBlocks blocks = all_blocks(false, "a comment");
  for (const char* extension : {".png", ".webp"}) {
    Bytes encoded;
    ASSERT_TRUE(cv::imencode(extension, test_photo(3), encoded));
    // Removing the last 30 bytes leaves a file the chunk walk cannot finish. The writer must then
    // leave the bytes untouched and name all five blocks.
    encoded.resize(encoded.size() - 30);
    Bytes out = encoded;
    const bool png = std::string(extension) == ".png";
    const std::vector<Drop> drops =
        png ? metadata_detail::put_png_metadata(out, blocks) : metadata_detail::put_webp_metadata(out, blocks);
    EXPECT_EQ(out, encoded) << extension;
    EXPECT_EQ(drops.size(), 5u) << extension << ": " << drops_text(drops);
  }
}

// ------------------------------------------------------------------ through the program

Bytes file_bytes(const std::string& path) { return as_bytes(plumo_test::read_file(path)); }

// A PNG with the camera's EXIF after its image data and a comment; a WebP with the camera's
// EXIF behind "Exif\0\0", as some writers put it.
Bytes camera_png(const cv::Mat& photo, const std::string& exif) {
  // Encodes through the program's own encoder, then puts the eXIf before IEND (the last 12 bytes),
  // after the image data. It aborts on failure, because it runs outside a test body.
  Bytes png;
  std::string error;
  if (!encode_image("in.png", photo, png, error)) std::abort();
  const Bytes chunk = png_chunk("eXIf", exif);
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

// Writes the EXIF chunk the normal way, then inserts the six-byte prefix. It fixes the chunk
// length (221 + 6 = 227, odd like 221, so the padding still lines up) and the RIFF size. The
// writer's drop list is ignored here.
Bytes camera_webp(const cv::Mat& photo, const std::string& exif) {
  Bytes webp;
  if (!cv::imencode(".webp", photo, webp)) std::abort();
  CarriedBlocks blocks;
  blocks.block[exif_block] = exif;
  metadata_detail::put_webp_metadata(webp, blocks);
  const Bytes tag = {'E', 'X', 'I', 'F'};
  const size_t at = std::search(webp.begin(), webp.end(), tag.begin(), tag.end()) - webp.begin();
  webp.insert(webp.begin() + at + 8, {'E', 'x', 'i', 'f', 0, 0});
  metadata_detail::put_le32(&webp[at + 4], static_cast<uint32_t>(exif.size() + 6));
  metadata_detail::put_le32(&webp[4], static_cast<uint32_t>(webp.size() - 8));
  return webp;
}

std::string output_exif(const Bytes& output) {
  // Only a PNG starts with byte 0x89, so those files go to libpng and anything else is treated as
  // WebP.
  if (output.size() > 8 && output[0] == 0x89) return libpng_read(output).exif;
  return metadata_detail::webp_exif_payload(output.data(), output.size());
}

// The payload travels whole: maker note and thumbnail byte for byte, only the pixel size set
// to the output's.
TEST(CameraExif, KeepsItsBytesFromPngAndWebpOntoPngAndWebp) {
  const cv::Mat photo = test_photo(3);
  for (const bool big : {false, true}) {
    const std::string exif = camera_exif(big);
    std::string expected = exif;
    // set_exif_pixel_size returns an empty result when both fields were set. The expected payload
    // is the input with the pixel size changed from 4000 × 3000 to 53 × 37.
    ASSERT_TRUE(metadata_detail::set_exif_pixel_size(expected, photo.cols, photo.rows).empty());
    // Guards against a test that passes because nothing was changed.
    ASSERT_NE(expected, exif);
    // Two inputs, two outputs and two byte orders make eight runs, each in a fresh directory.
    const std::pair<const char*, Bytes> inputs[] = {{"in.png", camera_png(photo, exif)}, {"in.webp", camera_webp(photo, exif)}};
    for (const auto& input : inputs) {
      for (const char* output : {"out.png", "out.webp"}) {
        plumo_test::TempDir dir;
        plumo_test::write_file(dir.file(input.first), as_string(input.second));
        const plumo_test::RunResult run = plumo_test::run_plumo({"-i", input.first, "-o", output}, dir.path());
        const std::string label = std::string(input.first) + " to " + output + (big ? ", big-endian" : "");
        ASSERT_EQ(run.status, 0) << label << run.err;
        // A run that copies everything must print nothing, not even a note.
        EXPECT_EQ(run.err, "") << label;
        const Bytes written = file_bytes(dir.file(output));
        EXPECT_EQ(output_exif(written), expected) << label;
        EXPECT_EQ(output_container_fault(written), "") << label;
      }
    }
  }
}

// Lossless WebP stores any colour under alpha 0, so the exact check before the rename found
// "other pixels" and wrote every transparent photograph's WebP without its metadata.
TEST(CameraExif, StaysOnATransparentWebpWhoseHiddenColourTheEncoderChanged) {
  cv::Mat photo(48, 64, CV_8UC4);
  for (int y = 0; y < photo.rows; ++y) {
    for (int x = 0; x < photo.cols; ++x) {
      // A 24 × 16 corner has alpha 0 and a colour behind it, which the lossless encoder may store
      // differently. The EXIF must still be written, with the output's size set.
      const bool hidden = x < 24 && y < 16;
      photo.at<cv::Vec4b>(y, x) = hidden ? cv::Vec4b(77, 13, 200, 0)
                                         : cv::Vec4b(static_cast<uchar>(x * 3), 120, static_cast<uchar>(y * 4), 255);
    }
  }
  const std::string exif = camera_exif(false);
  std::string expected = exif;
  ASSERT_TRUE(metadata_detail::set_exif_pixel_size(expected, photo.cols, photo.rows).empty());
  plumo_test::TempDir dir;
  plumo_test::write_file(dir.file("in.png"), as_string(camera_png(photo, exif)));
  const plumo_test::RunResult run = plumo_test::run_plumo({"-s", "-i", "in.png", "-o", "out.webp"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(output_exif(file_bytes(dir.file("out.webp"))), expected);
}

// Pixel-size fields that cannot be set where they stand (two values each) are named; the
// payload keeps every byte.
TEST(CameraExif, PixelSizeThatCannotBeSetIsNamedAndTheBytesStay) {
  const cv::Mat photo = test_photo(3);
  // PixelXDimension and PixelYDimension as two SHORTs each, which the program leaves as they are.
  // It names them on stderr, and the output's EXIF equals the input's byte for byte.
  const std::string exif = camera_exif(true, 3, 2);
  for (const char* output : {"out.png", "out.webp"}) {
    plumo_test::TempDir dir;
    plumo_test::write_file(dir.file("in.png"), as_string(camera_png(photo, exif)));
    const plumo_test::RunResult run = plumo_test::run_plumo({"-i", "in.png", "-o", output}, dir.path());
    ASSERT_EQ(run.status, 0) << output << run.err;
    EXPECT_EQ(run.err,
              "plumo: in.png: metadata copied as it stands: EXIF (PixelXDimension, PixelYDimension not set to the "
              "output's size)\n")
        << output;
    EXPECT_EQ(output_exif(file_bytes(dir.file(output))), exif) << output;
  }
}

}  // namespace
// A PNG's texts that no block takes (an author, a copyright, a title, a Description beside the
// Comment) go onto a PNG output as the chunks they were, in their order, and are named on any
// other output; a text whose checksum is wrong is named, not copied.
TEST(PngTexts, GoOntoAPngAsTheyStoodAndAreNamedElsewhere) {
  // Keyword, NUL and compression method 0, then the deflated title.
  const std::string title = std::string("Title\0\0", 7) + deflated("Harbour at dawn");
  // Texts that no block takes, in the order they must come out. The iTXt is the 11-byte keyword,
  // NUL, flag 0, method 0, "en" with its NUL, an empty translated keyword's NUL and 9 bytes of
  // text, making 27.
  const Bytes kept[] = {
      png_chunk("tEXt", std::string("Author\0Jane Doe", 15)),
      png_chunk("zTXt", title),
      png_chunk("iTXt", std::string("Description\0\0\0en\0\0A harbour", 27)),
      png_chunk("tEXt", std::string("Copyright\0\xa9 2026 Jane Doe", 24)),
  };
  Bytes png;
  std::string error;
  ASSERT_TRUE(encode_image("in.png", test_photo(3), png, error)) << error;
  // The Comment text goes to the comment block, so it is not among the texts copied as chunks. It
  // comes back through that block below.
  Bytes texts = png_chunk("tEXt", std::string("Comment\0hello", 13));
  for (const Bytes& chunk : kept) texts.insert(texts.end(), chunk.begin(), chunk.end());
  // Its wrong CRC makes the decoder warn and the program name it instead of copying it.
  const Bytes damaged = png_chunk("tEXt", std::string("Source\0scanner", 14), true);
  texts.insert(texts.end(), damaged.begin(), damaged.end());
  // Offset 33 is right after IHDR. The texts are inserted in the order Comment, the four kept
  // texts, then the damaged one.
  png.insert(png.begin() + 33, texts.begin(), texts.end());

  // The named text each output must report. JPEG and WebP name the four kept texts, and WebP also
  // names the comment, which it stores nowhere.
  const struct {
    const char* output;
    std::string named;
  } cases[] = {
      {"out.png", "PNG text (a chunk whose checksum is wrong)"},
      {"out.jpg", "PNG text (a chunk whose checksum is wrong), PNG texts Author, Title, Description, Copyright "
                  "(JPEG takes none)"},
      {"out.webp", "PNG text (a chunk whose checksum is wrong), comment (WebP stores none), PNG texts Author, "
                   "Title, Description, Copyright (WebP takes none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    plumo_test::TempDir dir;
    plumo_test::write_file(dir.file("in.png"), as_string(png));
    const plumo_test::RunResult run = plumo_test::run_plumo({"-s", "-i", "in.png", "-o", c.output}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // The decoder warns of the damaged chunk on a line of its own.
    EXPECT_EQ(run.err, "plumo: in.png: tEXt: CRC error\nplumo: in.png: metadata not copied: " + c.named + "\n");
    // Only a PNG output carries the texts, so only it is checked further.
    if (std::string(c.output) != "out.png") continue;
    const Bytes written = file_bytes(dir.file(c.output));
    Bytes expected_texts;
    for (const Bytes& chunk : kept) expected_texts.insert(expected_texts.end(), chunk.begin(), chunk.end());
    // The four kept chunks must appear contiguous and byte-equal, CRCs included, in their input
    // order.
    EXPECT_NE(std::search(written.begin(), written.end(), expected_texts.begin(), expected_texts.end()), written.end());
    // Searches for the damaged chunk's data alone, without its length, type and CRC, so no copy of
    // its text survives under a fresh checksum.
    EXPECT_EQ(std::search(written.begin(), written.end(), damaged.begin() + 8, damaged.end() - 4), written.end());
    // The comment comes back through its block.
    EXPECT_EQ(libpng_text(libpng_read(written), "Comment"), "hello");
    EXPECT_EQ(output_container_fault(written), "");
  }
}

}  // namespace plumo
