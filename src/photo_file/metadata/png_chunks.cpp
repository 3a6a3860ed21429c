// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/png_chunks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "photo_file/codecs/png_codec.hpp"
#include "photo_file/metadata/byte_cursor.hpp"
#include "photo_file/metadata/exif_payload.hpp"
#include "photo_file/metadata/icc_profile.hpp"

namespace plumo {
namespace metadata_detail {

namespace {

const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void append_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// `size` bytes at `data` as a zlib stream, appended to `out`; false when zlib fails.
bool append_deflated(Bytes& out, const unsigned char* data, size_t size) {
  uLongf packed = compressBound(static_cast<uLong>(size));
  const size_t start = out.size();
  out.resize(start + packed);
  if (compress2(out.data() + start, &packed, data, static_cast<uLong>(size), 9) != Z_OK) {
    out.resize(start);
    return false;
  }
  out.resize(start + packed);
  return true;
}

// The code points of `text` when it is well-formed UTF-8 (no overlong form, no surrogate).
bool utf8_code_points(const std::string& text, std::vector<uint32_t>& points) {
  points.clear();
  for (size_t at = 0; at < text.size();) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || length > text.size() - at) return false;
    uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xc0) != 0x80) return false;
      point = (point << 6) | (byte(at + i) & 0x3f);
    }
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    points.push_back(point);
    at += length;
  }
  return true;
}

// What a tEXt chunk's text may hold: Latin-1's printable characters and the line feed.
bool latin1_printable(uint32_t c) { return c == '\n' || (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff); }

std::string latin1_as_utf8(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xc0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3f));
    }
  }
  return out;
}

// The comment's chunk data, as tEXt when it is Latin-1 text (written in Latin-1) and iTXt when
// it is other UTF-8; an empty type when it is neither.
const char* comment_chunk(const std::string& comment, Bytes& data) {
  static const char keyword[] = "Comment";
  data.assign(keyword, keyword + sizeof keyword);  // with its terminating zero
  std::vector<uint32_t> points;
  if (utf8_code_points(comment, points)) {
    if (std::all_of(points.begin(), points.end(), latin1_printable)) {
      for (const uint32_t c : points) data.push_back(static_cast<unsigned char>(c));
      return "tEXt";
    }
    if (std::find(points.begin(), points.end(), 0u) != points.end()) return "";
    data.insert(data.end(), {0, 0, 0, 0});  // uncompressed, no language, no translated keyword
    append_text(data, comment);
    return "iTXt";
  }
  if (!std::all_of(comment.begin(), comment.end(), [](char c) { return latin1_printable(static_cast<unsigned char>(c)); })) {
    return "";
  }
  append_text(data, comment);  // already Latin-1
  return "tEXt";
}

// IPTC datasets as a Photoshop image resource block (0x0404, no name), which both the metadata
// library and exiftool read from a PNG's raw profile.
std::string iptc_resource(const std::string& datasets) {
  std::string resource = std::string("8BIM\x04\x04\0\0", 8);
  const auto size = static_cast<uint32_t>(datasets.size());
  for (int shift = 24; shift >= 0; shift -= 8) resource += static_cast<char>(size >> shift);
  resource += datasets;
  if (datasets.size() % 2 != 0) resource += '\0';
  return resource;
}

// ImageMagick's raw profile text: "\n" name "\n", the length right-aligned in eight places, then
// the bytes in hexadecimal, 36 to a line.
std::string raw_profile_text(const char* name, const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  char length[32];
  std::snprintf(length, sizeof length, "%8zu", bytes.size());
  std::string text = std::string("\n") + name + "\n" + length;
  text.reserve(text.size() + bytes.size() * 2 + bytes.size() / 36 + 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 36 == 0) text += '\n';
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text + "\n";
}

// The bytes of a raw profile text as ImageMagick and Exiv2 write one ("\n" name "\n", the
// length, then hexadecimal digits over lines); false when the digits are fewer than the length
// says or anything else stands among them.
bool raw_profile_bytes(const std::string& text, std::string& bytes) {
  size_t at = text.find('\n', text.empty() || text[0] != '\n' ? 0 : 1);  // the end of the name
  if (at == std::string::npos) return false;
  size_t length = 0;
  while (++at < text.size() && text[at] == ' ') {
  }
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    length = length * 10 + static_cast<size_t>(text[at] - '0');
    if (length > text.size() / 2) return false;
  }
  bytes.clear();
  bytes.reserve(length);
  int high = -1;
  for (; at < text.size() && bytes.size() < length; ++at) {
    const char c = text[at];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) {
      if (c != '\n' && c != '\r' && c != ' ') return false;
    } else if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high * 16 + digit);
      high = -1;
    }
  }
  return bytes.size() == length;
}

// The offsets of a PNG's chunks, each checked to lie within its bytes, up to and with IEND;
// empty when they do not walk so.
std::vector<size_t> png_chunk_offsets(const Bytes& png) {
  std::vector<size_t> offsets;
  if (png.size() < 8 || std::memcmp(png.data(), png_signature, 8) != 0) return offsets;
  for (size_t at = 8; png.size() - at >= 12;) {
    const size_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) break;
    offsets.push_back(at);
    if (std::memcmp(&png[at + 4], "IEND", 4) == 0) return offsets;
    at += 12 + length;
  }
  return {};
}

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

bool inflate_at_most(const unsigned char* data, size_t size, size_t most, std::string& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(std::min<size_t>(size, 0x7fffffffu));
  out.clear();
  unsigned char scratch[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    result = inflate(&stream, Z_NO_FLUSH);
    const size_t made = sizeof scratch - stream.avail_out;
    if (made > most - std::min(most, out.size())) {
      result = Z_BUF_ERROR;
      break;
    }
    out.append(reinterpret_cast<const char*>(scratch), made);
    if (result == Z_OK && made == 0) result = Z_BUF_ERROR;
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END;
}

bool sort_png(const unsigned char* bytes, size_t size, SortedInput& sorted) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ByteCursor file(bytes, size);
  unsigned char head[8];
  if (!file.read(head, 8) || std::memcmp(head, signature, 8) != 0) return false;
  Bytes header_chunk;
  Bytes parts[block_count];
  std::string text_exif;
  // The texts no block takes, in the file's order, with the Descriptions, which are the
  // comment where no Comment is.
  struct OtherText {
    Bytes chunk;
    bool description;
  };
  std::vector<OtherText> other_texts;
  bool bad_text_named = false;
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
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      block = png_text_block(data);
      std::string keyword;
      std::string text;
      bool taken = block >= 0;
      if (sorted.comment.empty() && data.size() >= 8 && std::memcmp(data.data(), "Comment", 8) == 0 &&
          read_png_text(type, data, most_kept_bytes - kept, keyword, text)) {
        sorted.comment = text;
        taken = true;
      }
      // Any other text goes as it stands, where its checksum shows it whole; so does a
      // Description, unless it is the comment (see below).
      if (!taken || block == comment_block) {
        if (read_be32(crc) == png_crc(chunk.data() + 4, chunk.size() - 8)) {
          other_texts.push_back(OtherText{chunk, block == comment_block});
        } else if (!taken && !bad_text_named) {
          sorted.drops.push_back(Drop{"PNG text", "a chunk whose checksum is wrong"});
          bad_text_named = true;
        }
      }
      // The EXIF as older writers left it, "Exif\0\0" and the payload in a raw profile text:
      // taken where the file has no eXIf.
      std::string payload;
      if (block == exif_block && text_exif.empty() && read_png_text(type, data, most_kept_bytes - kept, keyword, text) &&
          raw_profile_bytes(text, payload)) {
        if (payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0) payload.erase(0, 6);
        text_exif = payload;
      }
    }
    if (block >= 0) parts[block].insert(parts[block].end(), chunk.begin(), chunk.end());
  }
  if (header_chunk.empty()) return false;
  if (sorted.exif_payload.empty()) sorted.exif_payload.assign(text_exif.begin(), text_exif.end());
  if (!sorted.comment.empty()) parts[comment_block].clear();
  for (const OtherText& text : other_texts) {
    if (text.description && sorted.comment.empty()) continue;
    sorted.png_text.insert(sorted.png_text.end(), text.chunk.begin(), text.chunk.end());
  }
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

bool png_holds_only_image_chunks(const unsigned char* data, size_t size) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static const char* const image_chunks[] = {"PLTE", "tRNS", "IDAT", "gAMA", "cHRM", "sRGB", "sBIT", "bKGD"};
  ByteCursor file(data, size);
  unsigned char head[8];
  if (!file.read(head, 8) || std::memcmp(head, signature, 8) != 0) return false;
  for (;;) {
    unsigned char chunk_head[8];
    if (!file.read(chunk_head, 8)) return false;
    const size_t length = read_be32(chunk_head);
    if (length > 0x7fffffffu) return false;
    const char* type = reinterpret_cast<const char*>(chunk_head + 4);
    if (std::memcmp(type, "IEND", 4) == 0) return true;
    bool image = (std::memcmp(type, "IHDR", 4) == 0 && length == 13) ||
                 (std::memcmp(type, "pHYs", 4) == 0 && length == 9);
    for (const char* name : image_chunks) image = image || std::memcmp(type, name, 4) == 0;
    if (!image || !file.skip(length + 4)) return false;
  }
}

bool read_png_text(const std::string& type, const Bytes& data, size_t most, std::string& keyword,
                   std::string& text) {
  const size_t keyword_end = std::find(data.begin(), data.end(), 0) - data.begin();
  if (keyword_end == 0 || keyword_end > 79 || keyword_end == data.size()) return false;
  keyword.assign(data.begin(), data.begin() + keyword_end);
  size_t at = keyword_end + 1;
  bool compressed = type == "zTXt";
  if (type == "zTXt") {
    if (data.size() - at < 1 || data[at] != 0) return false;
    at += 1;
  } else if (type == "iTXt") {
    if (data.size() - at < 2 || data[at] > 1 || data[at + 1] != 0) return false;
    compressed = data[at] == 1;
    at += 2;
    for (int field = 0; field < 2; ++field) {  // the language tag, the translated keyword
      const auto end = std::find(data.begin() + at, data.end(), 0);
      if (end == data.end()) return false;
      at = end - data.begin() + 1;
    }
  } else if (type != "tEXt") {
    return false;
  }
  if (compressed) {
    if (!inflate_at_most(data.data() + at, data.size() - at, most, text)) return false;
  } else {
    if (data.size() - at > most) return false;
    text.assign(data.begin() + at, data.end());
  }
  if (type != "iTXt") text = latin1_as_utf8(text);
  return true;
}

std::vector<std::string> png_text_keywords(const std::string& chunks) {
  std::vector<std::string> keywords;
  size_t at = 0;
  while (chunks.size() - at >= 12) {
    const size_t length = read_be32(reinterpret_cast<const unsigned char*>(chunks.data() + at));
    if (length > chunks.size() - at - 12) break;
    const char* data = chunks.data() + at + 8;
    keywords.emplace_back(data, strnlen(data, std::min<size_t>(length, 79)));
    at += 12 + length;
  }
  return keywords;
}

std::vector<Drop> put_png_metadata(Bytes& png, const CarriedBlocks& blocks, size_t most_chunk_bytes) {
  std::vector<Drop> drops;
  const std::vector<size_t> offsets = png_chunk_offsets(png);
  const auto chunk_is = [&](size_t at, const char* type) { return std::memcmp(&png[at + 4], type, 4) == 0; };
  const auto first_data = std::find_if(offsets.begin(), offsets.end(), [&](size_t at) { return chunk_is(at, "IDAT"); });
  if (first_data == offsets.end()) {
    for (int block = 0; block < block_count; ++block) {
      if (!blocks.block[block].empty()) drops.push_back(Drop{block_names[block], "the encoded PNG's chunks do not walk"});
    }
    return drops;
  }
  // Each block's chunk, made in the blocks' order (the reasons follow it), then laid out in
  // the order readers expect: the profile first.
  Bytes chunk_of[block_count];
  const auto add = [&](int block, const char* type, const Bytes& data) {
    if (data.size() > most_chunk_bytes) {
      drops.push_back(Drop{block_names[block], "larger than a PNG chunk holds"});
    } else {
      append_png_chunk(chunk_of[block], type, data.data(), data.size());
    }
  };
  const std::string& exif = blocks.block[exif_block];
  if (!exif.empty()) {
    if (!exif_payload_walks(exif)) {
      drops.push_back(Drop{block_names[exif_block], "not a TIFF structure"});
    } else {
      add(exif_block, "eXIf", Bytes(exif.begin(), exif.end()));
    }
  }
  if (!blocks.block[iptc_block].empty()) {
    static const char keyword[] = "Raw profile type iptc";
    Bytes data(keyword, keyword + sizeof keyword);  // the keyword, its zero, then method 0
    data.push_back(0);
    const std::string text = raw_profile_text("iptc", iptc_resource(blocks.block[iptc_block]));
    if (!append_deflated(data, reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
      drops.push_back(Drop{block_names[iptc_block], "could not be compressed"});
    } else {
      add(iptc_block, "zTXt", data);
    }
  }
  if (!blocks.block[xmp_block].empty()) {
    static const char keyword[] = "XML:com.adobe.xmp";
    Bytes data(keyword, keyword + sizeof keyword);
    data.insert(data.end(), {0, 0, 0, 0});  // uncompressed, no language, no translated keyword
    append_text(data, blocks.block[xmp_block]);
    add(xmp_block, "iTXt", data);
  }
  const std::string& profile = blocks.block[icc_block];
  if (!profile.empty()) {
    const std::string fault = icc_profile_fault(profile);
    static const char keyword[] = "ICC profile";
    Bytes data(keyword, keyword + sizeof keyword);
    data.push_back(0);
    if (!fault.empty()) {
      drops.push_back(Drop{block_names[icc_block], fault});
    } else if (!append_deflated(data, reinterpret_cast<const unsigned char*>(profile.data()), profile.size())) {
      drops.push_back(Drop{block_names[icc_block], "could not be compressed"});
    } else {
      add(icc_block, "iCCP", data);
    }
  }
  if (!blocks.block[comment_block].empty()) {
    Bytes data;
    const char* type = comment_chunk(blocks.block[comment_block], data);
    if (*type == '\0') {
      drops.push_back(Drop{block_names[comment_block], "neither Latin-1 nor UTF-8 text"});
    } else {
      add(comment_block, type, data);
    }
  }
  Bytes added;
  for (int block : {icc_block, exif_block, xmp_block, iptc_block, comment_block}) {
    added.insert(added.end(), chunk_of[block].begin(), chunk_of[block].end());
  }
  // The photograph's other texts, whole chunks as they stood; the walk takes text chunks only.
  const std::string& texts = blocks.png_text;
  for (size_t at = 0; texts.size() - at >= 12;) {
    const unsigned char* chunk = reinterpret_cast<const unsigned char*>(texts.data() + at);
    const size_t length = read_be32(chunk);
    const bool text = std::memcmp(chunk + 4, "tEXt", 4) == 0 || std::memcmp(chunk + 4, "zTXt", 4) == 0 ||
                      std::memcmp(chunk + 4, "iTXt", 4) == 0;
    if (length > texts.size() - at - 12 || length > most_chunk_bytes || !text) {
      drops.push_back(Drop{"PNG text", "its chunks do not walk"});
      break;
    }
    added.insert(added.end(), chunk, chunk + 12 + length);
    at += 12 + length;
  }
  const bool replaces_profile = !chunk_of[icc_block].empty();
  const bool replaces_exif = !chunk_of[exif_block].empty();
  if (added.empty()) return drops;
  // The encoder's own chunks stay in their order; a profile or EXIF it wrote gives way to the
  // photograph's (PNG holds one of each, and no sRGB beside a profile).
  Bytes out(png.begin(), png.begin() + 8);
  out.reserve(png.size() + added.size());
  for (auto chunk = offsets.begin(); chunk != offsets.end(); ++chunk) {
    const size_t at = *chunk;
    if (chunk == first_data) out.insert(out.end(), added.begin(), added.end());
    const bool replaced = (replaces_profile && (chunk_is(at, "iCCP") || chunk_is(at, "sRGB"))) ||
                          (replaces_exif && chunk_is(at, "eXIf"));
    if (!replaced) out.insert(out.end(), png.begin() + at, png.begin() + at + 12 + read_be32(&png[at]));
  }
  png.swap(out);
  return drops;
}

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
