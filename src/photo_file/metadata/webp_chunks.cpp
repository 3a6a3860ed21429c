// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/webp_chunks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "photo_file/metadata/exif_payload.hpp"
#include "photo_file/metadata/icc_profile.hpp"

namespace plumo {
namespace metadata_detail {

namespace {

struct WebpChunk {
  size_t at;      // of its tag
  size_t length;  // of its payload, without the padding byte
  bool is(const unsigned char* data, const char* tag) const { return std::memcmp(data + at, tag, 4) == 0; }
};

// The chunks of a RIFF/WEBP file, each checked to lie within the size that the RIFF header
// gives (and the bytes there are); false when the file is no WebP or a chunk runs past it.
bool walk_webp(const unsigned char* data, size_t size, std::vector<WebpChunk>& chunks) {
  chunks.clear();
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0) return false;
  const size_t end = std::min<size_t>(size, size_t(read_le32(data + 4)) + 8);
  for (size_t at = 12; at < end;) {
    if (end - at < 8) return false;
    const size_t length = read_le32(data + at + 4);
    if (length > end - at - 8) return false;
    chunks.push_back(WebpChunk{at, length});
    at += 8 + length + (length & 1);
  }
  return true;
}

struct Canvas {
  uint32_t width = 0;
  uint32_t height = 0;
  bool alpha = false;
};

// The canvas size (and VP8L's alpha-is-used bit) from the image chunk's bitstream header.
bool bitstream_canvas(const unsigned char* data, const WebpChunk& chunk, Canvas& canvas) {
  const unsigned char* p = data + chunk.at + 8;
  if (chunk.is(data, "VP8 ")) {
    // A key frame: its frame tag's first bit clear, the start code, two 14-bit sizes.
    if (chunk.length < 10 || (p[0] & 1) != 0 || p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a) return false;
    canvas.width = (p[6] | (uint32_t(p[7]) << 8)) & 0x3fff;
    canvas.height = (p[8] | (uint32_t(p[9]) << 8)) & 0x3fff;
    return canvas.width > 0 && canvas.height > 0;
  }
  if (chunk.is(data, "VP8L")) {
    if (chunk.length < 5 || p[0] != 0x2f) return false;
    const uint32_t bits = read_le32(p + 1);
    canvas.width = (bits & 0x3fff) + 1;
    canvas.height = ((bits >> 14) & 0x3fff) + 1;
    canvas.alpha = ((bits >> 28) & 1) != 0;
    return true;
  }
  return false;
}

void append_le32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void append_le24(Bytes& out, uint32_t value) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A chunk of `tag` holding `size` bytes at `data`, padded to an even size.
void append_chunk(Bytes& out, const char* tag, const unsigned char* data, size_t size) {
  out.insert(out.end(), tag, tag + 4);
  append_le32(out, static_cast<uint32_t>(size));
  out.insert(out.end(), data, data + size);
  if (size % 2 != 0) out.push_back(0);
}

size_t chunk_bytes(size_t payload) { return 8 + payload + (payload & 1); }

const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::vector<Drop> put_webp_metadata(Bytes& webp, const CarriedBlocks& blocks, size_t most_file_bytes) {
  std::vector<Drop> drops;
  const std::string stores_none = std::string(photo_format_name(PhotoFormat::webp)) + " stores none";
  const auto drop = [&](int block, const std::string& reason) { drops.push_back(Drop{block_names[block], reason}); };
  const auto drop_all_present = [&](const std::string& reason) {
    for (int block : {exif_block, xmp_block, icc_block}) {
      if (!blocks.block[block].empty()) drop(block, reason);
    }
  };
  std::vector<WebpChunk> chunks;
  const bool walks = walk_webp(webp.data(), webp.size(), chunks);
  const unsigned char* data = webp.data();
  const auto image = std::find_if(chunks.begin(), chunks.end(),
                                  [&](const WebpChunk& c) { return c.is(data, "VP8 ") || c.is(data, "VP8L"); });
  const bool animated = std::any_of(chunks.begin(), chunks.end(),
                                    [&](const WebpChunk& c) { return c.is(data, "ANIM") || c.is(data, "ANMF"); });
  Canvas canvas;
  if (!walks || image == chunks.end() || animated || !bitstream_canvas(data, *image, canvas)) {
    drop_all_present("the encoded WebP is not one still image whose chunks walk");
  } else {
    bool alpha = canvas.alpha;
    for (const WebpChunk& chunk : chunks) {
      if (chunk.is(data, "ALPH")) alpha = true;
      if (chunk.is(data, "VP8X") && chunk.length >= 1 && (data[chunk.at + 8] & 0x10) != 0) alpha = true;
    }
    // What the output holds apart from the blocks: the image and any chunk the encoder added.
    size_t size = 12 + chunk_bytes(10);
    for (const WebpChunk& chunk : chunks) {
      if (!chunk.is(data, "VP8X")) size += chunk_bytes(chunk.length);
    }
    bool taken[block_count] = {};
    for (int block : {icc_block, exif_block, xmp_block}) {
      const std::string& bytes = blocks.block[block];
      if (bytes.empty()) continue;
      const std::string fault = block == icc_block ? icc_profile_fault(bytes)
                                : block == exif_block && !exif_payload_walks(bytes) ? "not a TIFF structure"
                                                                                    : "";
      if (!fault.empty()) {
        drop(block, fault);
      } else if (chunk_bytes(bytes.size()) > most_file_bytes || size > most_file_bytes - chunk_bytes(bytes.size())) {
        drop(block, "larger than a WebP file holds");
      } else {
        // Each block given takes the place of one the encoder wrote.
        static const char* const tags[block_count] = {"EXIF", "", "XMP ", "ICCP", ""};
        for (const WebpChunk& chunk : chunks) {
          if (chunk.is(data, tags[block])) size -= chunk_bytes(chunk.length);
        }
        size += chunk_bytes(bytes.size());
        taken[block] = true;
      }
    }
    if (taken[exif_block] || taken[xmp_block] || taken[icc_block]) {
      const auto has = [&](int block, const char* tag) {
        return taken[block] || std::any_of(chunks.begin(), chunks.end(), [&](const WebpChunk& c) { return c.is(data, tag); });
      };
      Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
      out.reserve(size);
      append_le32(out, 10);
      out.push_back(static_cast<unsigned char>((has(icc_block, "ICCP") ? 0x20 : 0) | (alpha ? 0x10 : 0) |
                                               (has(exif_block, "EXIF") ? 0x08 : 0) | (has(xmp_block, "XMP ") ? 0x04 : 0)));
      out.insert(out.end(), {0, 0, 0});
      append_le24(out, canvas.width - 1);
      append_le24(out, canvas.height - 1);
      const auto copy = [&](const char* tag) {
        for (const WebpChunk& chunk : chunks) {
          if (chunk.is(data, tag)) append_chunk(out, tag, data + chunk.at + 8, chunk.length);
        }
      };
      const auto place = [&](int block, const char* tag) {
        if (taken[block]) {
          append_chunk(out, tag, bytes_of(blocks.block[block]), blocks.block[block].size());
        } else {
          copy(tag);
        }
      };
      place(icc_block, "ICCP");
      for (const WebpChunk& chunk : chunks) {
        const bool placed_apart = chunk.is(data, "VP8X") || chunk.is(data, "ICCP") || chunk.is(data, "EXIF") ||
                                  chunk.is(data, "XMP ");
        if (!placed_apart) append_chunk(out, reinterpret_cast<const char*>(data + chunk.at), data + chunk.at + 8, chunk.length);
      }
      place(exif_block, "EXIF");
      place(xmp_block, "XMP ");
      put_le32(&out[4], static_cast<uint32_t>(out.size() - 8));
      webp.swap(out);
    }
  }
  if (!blocks.block[iptc_block].empty()) drop(iptc_block, stores_none);
  if (!blocks.block[comment_block].empty()) drop(comment_block, stores_none);
  std::stable_sort(drops.begin(), drops.end(), [](const Drop& a, const Drop& b) {
    const auto index = [](const Drop& d) { return std::find(block_names, block_names + block_count, d.block) - block_names; };
    return index(a) < index(b);
  });
  return drops;
}

std::string webp_exif_payload(const unsigned char* data, size_t size) {
  std::vector<WebpChunk> chunks;
  walk_webp(data, size, chunks);  // a walk cut short still gives the chunks before the fault
  for (const WebpChunk& chunk : chunks) {
    if (!chunk.is(data, "EXIF") || chunk.length > most_kept_bytes) continue;
    std::string payload(reinterpret_cast<const char*>(data + chunk.at + 8), chunk.length);
    if (payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0) payload.erase(0, 6);
    return payload;
  }
  return "";
}

}  // namespace metadata_detail
}  // namespace plumo
