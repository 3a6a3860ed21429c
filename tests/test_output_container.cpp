// SPDX-License-Identifier: Apache-2.0
// The check of the output's container before the rename, on files the tests damage by hand:
// each is one that OpenCV still decodes but a strict reader refuses.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo_file/output_container_check.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Seed 3 keeps the pixels, and so every encoded file below, the same from run to run; the 32 x 24
// size is the one that vp8x writes into its canvas fields.
cv::Mat test_photo() {
  cv::Mat photo(24, 32, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(photo, cv::RNG::UNIFORM, 0, 255);
  return photo;
}

// Aborts instead of returning empty bytes, since every case below reads fixed offsets from the
// result.
Bytes encode(const std::string& extension, const std::vector<int>& parameters = {}) {
  Bytes bytes;
  if (!cv::imencode(extension, test_photo(), bytes, parameters)) std::abort();
  return bytes;
}

// Most significant byte first: 13 becomes 00 00 00 0D. The caller must leave four bytes of room
// from `at`.
void put_be32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// Least significant byte first, as RIFF and OpenCV's TIFF fields use.
void put_le32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t be32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// The length field counts only the data, and the CRC covers the type and the data but not the
// length, so a 3-byte payload gives a 15-byte chunk.
Bytes png_chunk(const char* type, const Bytes& data) {
  Bytes chunk(8 + data.size() + 4);
  put_be32(chunk, 0, static_cast<uint32_t>(data.size()));
  std::memcpy(&chunk[4], type, 4);
  std::copy(data.begin(), data.end(), chunk.begin() + 8);
  put_be32(chunk, chunk.size() - 4, static_cast<uint32_t>(::crc32(0L, chunk.data() + 4, static_cast<uInt>(data.size() + 4))));
  return chunk;
}

// The offset of the first chunk of `type`.
size_t png_chunk_at(const Bytes& png, const char* type) {
  // Starts after the 8-byte signature and steps over 12 bytes of framing plus each chunk's data
  // length; with no chunk of `type`, the test aborts.
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + be32(png, at)) {
    if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
  }
  std::abort();
}

// `file` is taken by value, so each damaged variant leaves the source bytes untouched.
Bytes inserted(Bytes file, size_t at, const Bytes& bytes) {
  file.insert(file.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
  return file;
}

// A WebP's chunks after the header, with `chunks` put first and the RIFF size set to match.
Bytes webp_with_chunks_first(const Bytes& webp, const Bytes& chunks) {
  // Offset 12 is just past "RIFF", its size and "WEBP". The RIFF size counts every byte after its
  // own field, hence size minus 8.
  Bytes out = inserted(webp, 12, chunks);
  put_le32(out, 4, static_cast<uint32_t>(out.size() - 8));
  return out;
}

// The length field holds the unpadded data size, while the chunk itself is padded with one zero to
// an even length.
Bytes webp_chunk(const char* type, const Bytes& data) {
  Bytes chunk(type, type + 4);
  chunk.resize(8);
  put_le32(chunk, 4, static_cast<uint32_t>(data.size()));
  chunk.insert(chunk.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) chunk.push_back(0);
  return chunk;
}

Bytes vp8x(uint8_t flags) {
  // After the flags byte and three reserved bytes come the canvas width and height, each minus
  // one, as 24-bit little-endian fields.
  Bytes data = {flags, 0, 0, 0, 31, 0, 0, 23, 0, 0};  // 32 x 24
  return webp_chunk("VP8X", data);
}

// The first directory's next-directory offset set to `offset` (OpenCV writes little-endian).
Bytes tiff_next_directory(Bytes tiff, uint32_t offset) {
  // Bytes 4 to 7 give the first directory's offset. It starts with a 2-byte entry count, holds 12
  // bytes per entry, and the next-directory offset follows the entries.
  const size_t directory = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (size_t(tiff[7]) << 24);
  const size_t count = tiff[directory] | (tiff[directory + 1] << 8);
  put_le32(tiff, directory + 2 + 12 * count, offset);
  return tiff;
}

TEST(OutputContainer, SoundFilesPassAndDamagedOnesAreNamed) {
  const Bytes png = encode(".png");
  const size_t data_at = png_chunk_at(png, "IDAT");
  Bytes bad_crc = png;
  // The last byte of the IDAT chunk is the end of its CRC, so one flipped bit spoils the checksum
  // but not the data.
  bad_crc[data_at + 12 + be32(png, data_at) - 1] ^= 1;
  Bytes split_data = png;
  {
    // The image data in two chunks with a text chunk between them.
    const size_t length = be32(png, data_at);
    // The data begins 8 bytes into the chunk, after the length and type fields.
    const Bytes data(png.begin() + static_cast<long>(data_at) + 8, png.begin() + static_cast<long>(data_at + 8 + length));
    const Bytes first(data.begin(), data.begin() + static_cast<long>(length / 2));
    const Bytes second(data.begin() + static_cast<long>(length / 2), data.end());
    Bytes chunks = png_chunk("IDAT", first);
    const Bytes text = png_chunk("tEXt", Bytes{'a', 0, 'b'});
    const Bytes rest = png_chunk("IDAT", second);
    chunks.insert(chunks.end(), text.begin(), text.end());
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    // The whole original chunk, 12 bytes of framing plus its data, is removed before the three new
    // chunks go in at the same offset.
    split_data.erase(split_data.begin() + static_cast<long>(data_at), split_data.begin() + static_cast<long>(data_at + 12 + length));
    split_data = inserted(split_data, data_at, chunks);
  }
  const Bytes physical = png_chunk("pHYs", Bytes{0, 0, 0x2e, 0x23, 0, 0, 0x2e, 0x23, 1});
  // Four zero bytes placed after IEND.
  const Bytes png_after_end = inserted(png, png.size(), Bytes{0, 0, 0, 0});

  const Bytes lossy_webp = encode(".webp");
  // OpenCV encodes WebP losslessly when the quality is above 100.
  const Bytes lossless_webp = encode(".webp", {cv::IMWRITE_WEBP_QUALITY, 101});
  Bytes webp_too_long = webp_with_chunks_first(lossy_webp, vp8x(0));
  // Offset 16 is the first chunk's size field, just after its fourcc; 4000 points past the end of
  // this small file.
  put_le32(webp_too_long, 16, 4000);
  Bytes webp_wrong_size = lossy_webp;
  // The whole file length, eight more than a correct RIFF size.
  put_le32(webp_wrong_size, 4, static_cast<uint32_t>(lossy_webp.size()));

  const Bytes tiff = encode(".tiff");
  struct Case {
    const char* name;
    Bytes file;
    const char* fault;  // a part of the text, or "" for none
  };
  const Case cases[] = {
      {"PNG as encoded", png, ""},
      {"PNG with pHYs before the data", inserted(png, data_at, physical), ""},
      {"PNG with a wrong CRC", bad_crc, "CRC"},
      {"PNG with pHYs after the data", inserted(png, png_chunk_at(png, "IEND"), physical), "out of order"},
      {"PNG with its data split", split_data, "apart"},
      {"PNG with a second header", inserted(png, data_at, Bytes(png.begin() + 8, png.begin() + 33)), "IHDR"},
      {"PNG with bytes after its end", png_after_end, "after"},
      {"lossy WebP as encoded", lossy_webp, ""},
      {"lossless WebP as encoded", lossless_webp, ""},
      {"WebP with one VP8X", webp_with_chunks_first(lossy_webp, vp8x(0)), ""},
      {"WebP with two VP8X", webp_with_chunks_first(lossy_webp, [] {
         Bytes two = vp8x(0x20);
         const Bytes second = vp8x(0);
         two.insert(two.end(), second.begin(), second.end());
         return two;
       }()), "WebP"},
      {"WebP with a chunk beyond the file", webp_too_long, "WebP"},
      {"WebP whose RIFF size is wrong", webp_wrong_size, "size"},
      {"TIFF as encoded", tiff, ""},
      {"TIFF whose next directory is beyond the file", tiff_next_directory(tiff, static_cast<uint32_t>(tiff.size() + 4096)), "TIFF"},
      {"JPEG, not looked at", encode(".jpg"), ""},
  };
  // An empty expected fault demands an empty result; otherwise the expected word must appear
  // somewhere in the message.
  for (const Case& c : cases) {
    const std::string fault = plumo::output_container_fault(c.file);
    if (std::string(c.fault).empty()) {
      EXPECT_EQ(fault, "") << c.name;
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": \"" << fault << "\"";
    }
  }
}

}  // namespace
