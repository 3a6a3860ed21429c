// SPDX-License-Identifier: Apache-2.0
#include "photo_file/output_container_check.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include <webp/demux.h>
#include <zlib.h>

#include "photo_file/memory_tiff.hpp"
#include "photo_file/photo_format.hpp"

namespace plumo {

namespace {

using Bytes = std::vector<unsigned char>;

// Reads a 32-bit big-endian value, as PNG stores chunk lengths and CRCs; the caller makes sure
// four bytes are there.
uint32_t read_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads a 32-bit little-endian value, as RIFF stores WebP sizes.
uint32_t read_le32(const unsigned char* p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// ------------------------------------------------------------------ PNG

bool is_one_of(const std::string& type, std::initializer_list<const char*> types) {
  return std::any_of(types.begin(), types.end(), [&](const char* t) { return type == t; });
}

// Walks the chunks from byte 8, just past the signature. Each chunk takes 12 + length bytes: the
// length, the type, the data and the CRC.
std::string png_fault(const Bytes& png) {
  size_t at = 8;
  bool seen_palette = false;
  bool seen_data = false;
  bool data_ended = false;
  std::set<std::string> once;
  for (int index = 0;; ++index) {
    // `at` never passes the size, so this subtraction cannot wrap around.
    if (png.size() - at < 12) return "a PNG chunk cut short";
    const uint32_t length = read_be32(&png[at]);
    // The comparison is written without additions so that it cannot overflow. For example, a chunk
    // of length 20 needs 32 bytes left from `at`.
    if (length > 0x7fffffffu || length > png.size() - at - 12) return "a PNG chunk beyond the file";
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    if (!std::all_of(type.begin(), type.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) {
      return "a PNG chunk without a type";
    }
    // The CRC covers the type and the data, not the length field.
    const uint32_t crc = static_cast<uint32_t>(::crc32(0L, &png[at + 4], static_cast<uInt>(length + 4)));
    if (crc != read_be32(&png[at + 8 + length])) return "a wrong CRC in PNG chunk " + type;
    // IHDR must come first, and it may not appear anywhere else.
    if ((index == 0) != (type == "IHDR")) return "a PNG whose first chunk is not IHDR";
    const bool single = is_one_of(type, {"IHDR", "PLTE", "iCCP", "sRGB", "gAMA", "cHRM", "sBIT", "pHYs",
                                         "tRNS", "bKGD", "hIST", "eXIf", "tIME", "IEND"});
    if (single && !once.insert(type).second) return "two " + type + " chunks in a PNG";
    const bool before_palette = is_one_of(type, {"iCCP", "sRGB", "gAMA", "cHRM", "sBIT"});
    const bool before_data = before_palette || is_one_of(type, {"PLTE", "pHYs", "sPLT", "tRNS", "bKGD", "hIST", "eXIf"});
    if ((before_palette && seen_palette) || (before_data && seen_data)) return "PNG chunk " + type + " out of order";
    if (type == "PLTE") seen_palette = true;
    // IDAT chunks must follow one another. Any other chunk after the image data marks the data as
    // ended, so a later IDAT is refused.
    if (type == "IDAT") {
      if (data_ended) return "PNG image data chunks apart";
      seen_data = true;
    } else if (seen_data) {
      data_ended = true;
    }
    at += 12 + length;
    if (type == "IEND") {
      if (!seen_data) return "a PNG without image data";
      // IEND must end exactly at the end of the file.
      return at == png.size() ? "" : "bytes after a PNG's end";
    }
  }
}

// ------------------------------------------------------------------ WebP

std::string webp_fault(const Bytes& webp) {
  // The RIFF size counts the bytes after its first 8, so a 100-byte file must declare 92.
  if (webp.size() < 12 || read_le32(&webp[4]) != webp.size() - 8) return "a WebP whose size is not its file's";
  // The demuxer stops at the first chunk that does not belong (a second VP8X among them).
  const WebPData data = {webp.data(), webp.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  // Only the parse state matters here, so the demuxer is freed at once. Only DONE counts as a
  // whole, well-formed layout.
  WebPDemuxer* demuxer = WebPDemuxPartial(&data, &state);
  if (demuxer != nullptr) WebPDemuxDelete(demuxer);
  if (state != WEBP_DEMUX_DONE) return "a WebP chunk layout that libwebp refuses";
  size_t at = 12;
  int headers = 0;
  // Chunks are padded to an even length. For example, a chunk of length 5 advances `at` by 8 + 5 +
  // 1 = 14.
  while (at + 8 <= webp.size()) {
    const size_t length = read_le32(&webp[at + 4]);
    if (length > webp.size() - at - 8) return "a WebP chunk beyond the file";
    if (std::memcmp(&webp[at], "VP8X", 4) == 0) ++headers;
    at += 8 + length + (length & 1);
  }
  if (headers > 1) return "two VP8X chunks in a WebP";
  // Fewer than 8 bytes left over, or a missing pad byte that leaves `at` one past the end, both
  // count as trailing bytes.
  return at == webp.size() ? "" : "bytes after a WebP's last chunk";
}

// ------------------------------------------------------------------ TIFF

std::string tiff_fault(const Bytes& bytes) {
  MemoryTiff file{&bytes, 0, {}};
  TIFF* tiff = open_memory_tiff(file);
  // When opening fails only for lack of memory, nothing is known against the file, so no fault is
  // reported.
  if (tiff == nullptr && file.out_of_memory) return "";  // nothing known against the file
  if (tiff == nullptr) return file.error.empty() ? "a TIFF that libtiff cannot open" : file.error;
  uint64_t exif_directory = 0;
  if (TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif_directory) == 1 && exif_directory != 0) {
    // The EXIF directory is read only for any error it leaves in file.error. The reader then
    // returns to the first directory before walking the main chain.
    TIFFReadEXIFDirectory(tiff, exif_directory);
    TIFFSetDirectory(tiff, 0);
  }
  // The walk stops at 1000 directories, so a chain that loops back on itself still ends.
  for (int directories = 1; directories < 1000 && TIFFReadDirectory(tiff) == 1; ++directories) {
  }
  TIFFClose(tiff);
  return file.error;
}

}  // namespace

std::string output_container_fault(const std::vector<unsigned char>& encoded) {
  // The format is told from the bytes themselves. Formats not listed are not checked and give no
  // fault.
  switch (photo_format_of(encoded.data(), encoded.size())) {
    case PhotoFormat::png: return png_fault(encoded);
    case PhotoFormat::webp: return webp_fault(encoded);
    case PhotoFormat::tiff: return tiff_fault(encoded);
    default: return "";
  }
}

}  // namespace plumo
