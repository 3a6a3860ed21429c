// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/png_chunks.hpp"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "photo_file/metadata/byte_cursor.hpp"

namespace plumo {
namespace metadata_detail {

namespace {

// The CRC-32 that PNG chunks carry, of `size` bytes.
uint32_t png_crc(const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(::crc32(0L, data, static_cast<uInt>(size)));
}

// Which block a PNG text chunk's keyword belongs to, or -1.
int png_text_block(const Bytes& data) {
  const std::string keyword(reinterpret_cast<const char*>(data.data()),
                            strnlen(reinterpret_cast<const char*>(data.data()), std::min<size_t>(data.size(), 80)));
  if (keyword == "XML:com.adobe.xmp" || keyword == "Raw profile type xmp") return xmp_block;
  if (keyword == "Raw profile type exif" || keyword == "Raw profile type APP1") return exif_block;
  if (keyword == "Raw profile type iptc") return iptc_block;
  if (keyword == "Description") return comment_block;
  return -1;
}

// The size that an iCCP chunk's profile inflates to, counted only up to just over `most`; the
// bytes themselves are not kept. Zero for a chunk without a profile name and method.
size_t inflated_profile_size(const Bytes& data, size_t most) {
  const size_t name_end = std::find(data.begin(), data.end(), 0) - data.begin();
  if (name_end + 2 > data.size()) return 0;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return 0;
  stream.next_in = const_cast<Bytef*>(data.data() + name_end + 2);
  stream.avail_in = static_cast<uInt>(data.size() - name_end - 2);
  unsigned char scratch[65536];
  size_t total = 0;
  int result = Z_OK;
  while (result == Z_OK && total <= most) {
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    result = inflate(&stream, Z_NO_FLUSH);
    total += sizeof scratch - stream.avail_out;
    if (result == Z_BUF_ERROR || (result == Z_OK && stream.avail_out == sizeof scratch)) break;
  }
  inflateEnd(&stream);
  return total;
}

}  // namespace

bool sort_png(const unsigned char* bytes, size_t size, SortedInput& sorted) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ByteCursor file(bytes, size);
  unsigned char head[8];
  if (!file.read(head, 8) || std::memcmp(head, signature, 8) != 0) return false;
  Bytes header_chunk;
  Bytes parts[block_count];
  size_t kept = 0;
  for (;;) {
    unsigned char chunk_head[8];
    if (!file.read(chunk_head, 8)) break;
    const size_t length = read_be32(chunk_head);
    if (length > 0x7fffffffu) break;
    const std::string type(reinterpret_cast<const char*>(chunk_head + 4), 4);
    if (type == "IEND") break;
    const bool wanted = type == "IHDR" || type == "eXIf" || type == "iCCP" || type == "tEXt" ||
                        type == "zTXt" || type == "iTXt" || type == "pHYs";
    if (!wanted || kept + length > most_kept_bytes) {
      if (!file.skip(length + 4)) break;
      continue;
    }
    Bytes data;
    unsigned char crc[4];
    if (!file.read(data, length) || !file.read(crc, 4)) break;
    kept += length;
    Bytes chunk(chunk_head, chunk_head + 8);
    chunk.insert(chunk.end(), data.begin(), data.end());
    chunk.insert(chunk.end(), crc, crc + 4);
    int block = -1;
    if (type == "IHDR" && header_chunk.empty()) header_chunk = chunk;
    if (type == "pHYs" && length == 9 && data[8] == 1 && !sorted.resolution.known()) {
      sorted.resolution = Resolution{read_be32(&data[0]) * 0.0254, read_be32(&data[4]) * 0.0254, false};
    }
    if (type == "eXIf") block = exif_block;
    if (type == "eXIf" && sorted.exif_payload.empty()) sorted.exif_payload = data;
    if (type == "iCCP") {
      block = icc_block;
      // The library reads no profile larger than this from a PNG, and says nothing of it.
      constexpr size_t most_profile_bytes = 16u << 20;
      if (inflated_profile_size(data, most_profile_bytes) > most_profile_bytes) {
        sorted.drops.push_back(Drop{block_names[icc_block], "over 16 MB, more than is read from a PNG"});
        block = -1;
      }
    }
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") block = png_text_block(data);
    if (block >= 0) parts[block].insert(parts[block].end(), chunk.begin(), chunk.end());
  }
  if (header_chunk.empty()) return false;
  static const unsigned char end_chunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  for (int block = 0; block < block_count; ++block) {
    if (parts[block].empty()) continue;
    Bytes& part = sorted.part[block];
    part.assign(signature, signature + 8);
    part.insert(part.end(), header_chunk.begin(), header_chunk.end());
    part.insert(part.end(), parts[block].begin(), parts[block].end());
    part.insert(part.end(), end_chunk, end_chunk + 12);
  }
  return true;
}

void name_png_icc_profile(Bytes& png) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) return;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const size_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) return;
    if (std::memcmp(&png[at + 4], "iCCP", 4) == 0) {
      if (length == 0 || png[at + 8] != 0) return;  // already named
      static const char name[] = "ICC profile";
      Bytes chunk;
      append_be32(chunk, static_cast<uint32_t>(length + sizeof name - 1));
      chunk.insert(chunk.end(), {'i', 'C', 'C', 'P'});
      chunk.insert(chunk.end(), name, name + sizeof name - 1);
      chunk.insert(chunk.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
      append_be32(chunk, png_crc(chunk.data() + 4, chunk.size() - 4));
      png.erase(png.begin() + at, png.begin() + at + 12 + length);
      png.insert(png.begin() + at, chunk.begin(), chunk.end());
      return;
    }
    at += 12 + length;
  }
}

// Exiv2 0.27 writes a WebP's ICC profile chunk under the tag "VP8X" (the header chunk's tag)

void set_png_physical_size(Bytes& png, const Resolution& r) {
  if (png.size() < 33 || std::memcmp(&png[12], "IHDR", 4) != 0 || read_be32(&png[8]) != 13) return;
  for (size_t at = 33; at + 12 <= png.size();) {
    const size_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) return;
    if (std::memcmp(&png[at + 4], "pHYs", 4) == 0) {
      png.erase(png.begin() + at, png.begin() + at + 12 + length);
      continue;
    }
    at += 12 + length;
  }
  Bytes chunk;
  append_be32(chunk, 9);
  chunk.insert(chunk.end(), {'p', 'H', 'Y', 's'});
  append_be32(chunk, per_metre(r.x));
  append_be32(chunk, per_metre(r.y));
  chunk.push_back(1);
  append_be32(chunk, png_crc(chunk.data() + 4, chunk.size() - 4));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
}

}  // namespace metadata_detail
}  // namespace plumo
