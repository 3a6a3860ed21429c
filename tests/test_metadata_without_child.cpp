// SPDX-License-Identifier: Apache-2.0
// A JPEG or PNG that holds nothing but its image's own segments or chunks is read without the
// metadata library's child process; anything else, or a walk that cannot tell, still goes to
// the child. The children are counted by a fork handler.
#include <gtest/gtest.h>
#include <zlib.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo_file/metadata/photo_metadata.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

std::atomic<int> forks{0};

void count_fork() { ++forks; }

Bytes encoded(const char* extension) {
  cv::Mat photo(12, 20, CV_8UC3);
  cv::randu(photo, 0, 256);
  Bytes bytes;
  if (!cv::imencode(extension, photo, bytes)) std::abort();
  return bytes;
}

// A JPEG segment right after the start-of-image marker.
Bytes jpeg_with(const Bytes& segment) {
  Bytes jpeg = encoded(".jpg");
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

Bytes segment(unsigned char marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  Bytes bytes = {0xff, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// OpenCV's JPEG with its JFIF header's density set to `dpi` per inch.
Bytes jpeg_at_dpi(int dpi) {
  Bytes jpeg = encoded(".jpg");
  if (std::memcmp(&jpeg[6], "JFIF", 4) != 0) std::abort();
  jpeg[13] = 1;
  jpeg[14] = jpeg[16] = static_cast<unsigned char>(dpi >> 8);
  jpeg[15] = jpeg[17] = static_cast<unsigned char>(dpi);
  return jpeg;
}

Bytes chunk(const char* type, const std::string& data) {
  Bytes bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(data.size() >> shift));
  bytes.insert(bytes.end(), type, type + 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  const uLong crc = ::crc32(::crc32(0L, reinterpret_cast<const Bytef*>(type), 4),
                            reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(crc >> shift));
  return bytes;
}

// OpenCV's PNG with `extra` after its header chunk, or before its end chunk.
Bytes png_with(const Bytes& extra, bool before_end = false) {
  Bytes png = encoded(".png");
  const std::size_t at = before_end ? png.size() - 12 : 8 + 25;
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
  return png;
}

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

struct FileCase {
  const char* name;
  Bytes bytes;
  int children;      // started for the read
  bool carries;      // something to copy onto the output
  const char* problem;
};

TEST(MetadataWithoutChild, OnlyFilesWithBlocksOrUnclearWalksStartTheLibrarysChild) {
  ASSERT_EQ(::pthread_atfork(nullptr, count_fork, nullptr), 0);
  const std::string exif("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20);
  Bytes truncated = encoded(".jpg");
  truncated.resize(40);
  const FileCase cases[] = {
      {"OpenCV's JPEG", encoded(".jpg"), 0, false, ""},
      {"JPEG with a JFIF density", jpeg_at_dpi(300), 0, true, ""},
      {"JPEG with a comment", jpeg_with(segment(0xfe, "a comment")), 1, true, ""},
      // An EXIF block and an Adobe segment whose YCbCr transform is the output's go onto a JPEG
      // output as they stand, however little they hold.
      {"JPEG with EXIF", jpeg_with(segment(0xe1, exif)), 1, true, ""},
      {"JPEG with an Adobe segment", jpeg_with(segment(0xee, std::string("Adobe\0\x64\0\0\0\0\x01", 12))), 1, true, ""},
      {"JPEG with an Adobe RGB segment", jpeg_with(segment(0xee, std::string("Adobe\0\x64\0\0\0\0\x00", 12))), 1, false,
       ""},
      {"JPEG cut in its tables", truncated, 1, false, ""},
      {"OpenCV's PNG", encoded(".png"), 0, false, ""},
      {"PNG with its pixel size", png_with(chunk("pHYs", be32(11811) + be32(11811) + "\x01")), 0, true, ""},
      {"PNG with a description after its data", png_with(chunk("tEXt", std::string("Description\0harbour", 19)), true),
       1, true, ""},
      {"PNG with a chunk of its own", png_with(chunk("prVt", "anything")), 1, false, ""},
  };
  for (const FileCase& c : cases) {
    forks = 0;
    const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(forks.load(), c.children) << c.name;
    EXPECT_EQ(metadata.carries_anything(), c.carries) << c.name;
    EXPECT_EQ(metadata.problem(), c.problem) << c.name;
  }
}

// The resolution found without the child is the one the child finds: an Adobe segment beside
// the JFIF header sends the same file to the child (one for RGB, which no output keeps), and
// every output comes out the same.
TEST(MetadataWithoutChild, ResolutionReadHereIsWrittenAsTheChildWritesIt) {
  const Bytes alone = jpeg_at_dpi(300);
  Bytes with_adobe = alone;
  const Bytes adobe = segment(0xee, std::string("Adobe\0\x64\0\0\0\0\x00", 12));
  with_adobe.insert(with_adobe.begin() + 4 + ((alone[4] << 8) | alone[5]), adobe.begin(), adobe.end());
  const plumo::PhotoMetadata here = plumo::PhotoMetadata::read(alone.data(), alone.size());
  const plumo::PhotoMetadata child = plumo::PhotoMetadata::read(with_adobe.data(), with_adobe.size());
  ASSERT_TRUE(here.carries_anything());
  ASSERT_TRUE(child.carries_anything());
  for (const char* extension : {".png", ".jpg", ".tif"}) {
    const Bytes plain = encoded(extension);
    Bytes from_here = plain, from_child = plain;
    EXPECT_TRUE(here.apply_to(from_here, cv::Size(20, 12)).empty()) << extension;
    EXPECT_TRUE(child.apply_to(from_child, cv::Size(20, 12)).empty()) << extension;
    EXPECT_NE(from_here, plain) << extension;
    EXPECT_EQ(from_here, from_child) << extension;
  }
}

}  // namespace
