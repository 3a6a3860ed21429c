// SPDX-License-Identifier: Apache-2.0
// The metadata blocks as this program sorts, names and carries them: the block kinds, the
// entries of the reason line, the resolution, and the record fields that pass them between
// the process and its metadata child.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "photo_file/photo_format.hpp"

namespace plumo {
namespace metadata_detail {

using Bytes = std::vector<unsigned char>;

enum Block { exif_block, iptc_block, xmp_block, icc_block, comment_block, block_count };

extern const char* const block_names[block_count];  // as the reason line names them

// One entry of the reason line: a block and why it is not (wholly) on the output, or a reason
// alone when it concerns all of the metadata.
struct Drop {
  std::string block;
  std::string reason;
  // Set when the block is on the output as the input held it, and the reason says what of it
  // was not understood or may not describe the output: told apart from blocks left out.
  bool copied = false;
};

// "EXIF, IPTC (BMP stores none), XMP (duplicate property)": neighbours with the same reason
// share it. Each reason is printable_text: escaped, and cut to a sane length.
std::string reason_line(const std::vector<Drop>& drops);

// The photograph's resolution, from its file's own fields (JFIF density, PNG pHYs) or else its
// EXIF; in dots per inch, with the unit the file used.
struct Resolution {
  double x = 0;
  double y = 0;
  bool centimetres = false;
  bool known() const { return x > 0 && y > 0 && std::isfinite(x) && std::isfinite(y); }
};

// Pixels per metre for a resolution in dots per inch, at least 1.
uint32_t per_metre(double dpi);

// The metadata of a JPEG or PNG file sorted by block: for each, a small file of the same
// format that holds only that block's segments or chunks, so that each is parsed on its own
// and a fault in one loses no other.
struct SortedInput {
  Bytes part[block_count];
  Resolution resolution;  // from the JFIF density or the pHYs chunk
  std::vector<Drop> drops;  // blocks left out by the walk itself, with why
  Bytes exif_payload;       // the first EXIF block's own TIFF structure, where the container holds one
  std::string comment;       // a PNG's "Comment" text, as UTF-8 (the library reads none)
  Bytes jpeg_copied;        // a JPEG's segments that go onto a JPEG output as they stand, in order
  // A PNG's text chunks (tEXt, zTXt, iTXt) that no block takes: Author, Copyright, Title, a
  // Description beside the Comment, ... whole, in the file's order.
  Bytes png_text;
};

constexpr size_t most_kept_bytes = 256u << 20;  // of metadata kept from one file

// The blocks as they go from the read to the output.
struct CarriedBlocks {
  std::string block[block_count];
  std::string xmp_error;
  bool mark_upright = false;
  Resolution resolution;
  // The library's complaint against a block that travels as the input's own bytes, and whether
  // it read nothing of it: a writer of bytes copies such a block as it stands, and names it;
  // the library's writer leaves out what it cannot read.
  std::string not_understood[block_count];
  bool nothing_understood[block_count] = {};
  // A JPEG input's own metadata segments (marker, length, payload) in the file's order, which a
  // JPEG output takes in place of the blocks above; `from_jpeg` when the input was a JPEG.
  std::string jpeg_segments;
  bool from_jpeg = false;
  // Why a JPEG's extended XMP could not be joined to its packet: the extension is then on a
  // JPEG output as its own segments, and left out of every other.
  std::string xmp_extension_fault;
  // How many resources a JPEG's Photoshop segments hold besides the IPTC: only a JPEG output
  // keeps them, in the segments they came in.
  size_t photoshop_resources = 0;
  // A PNG's text chunks of other keywords, as SortedInput holds them: a PNG output takes them
  // as they stand, the others name them.
  std::string png_text;
};

// The formats whose metadata is read and written.
bool carries_metadata(PhotoFormat format);

// ------------------------------------------------------------------ bytes in either order

inline uint32_t read_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint32_t read_le32(const unsigned char* p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

inline void append_be32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

inline void put_le32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline bool starts_with(const Bytes& bytes, const char* prefix, size_t length) {
  return bytes.size() >= length && std::memcmp(bytes.data(), prefix, length) == 0;
}

// ------------------------------------------------------------------ the blocks in transit

// The blocks travel between processes as tagged byte strings: a tag byte, a 64-bit length,
// the bytes.
void put(std::string& record, char tag, const std::string& bytes);

// Calls `take(tag, bytes)` for each field; false when the record is cut or malformed.
template <typename Take>
bool for_each_field(const std::string& record, Take take) {
  size_t at = 0;
  while (at < record.size()) {
    uint64_t size = 0;
    if (record.size() - at < 1 + sizeof size) return false;
    const char tag = record[at];
    std::memcpy(&size, record.data() + at + 1, sizeof size);
    at += 1 + sizeof size;
    if (size > record.size() - at) return false;
    take(tag, record.substr(at, static_cast<size_t>(size)));
    at += static_cast<size_t>(size);
  }
  return true;
}

// A drop, and the resolution, as the text of one field.
std::string drop_field(const Drop& drop);
Drop drop_of_field(const std::string& field);
std::string resolution_field(const Resolution& r);
Resolution resolution_of_field(const std::string& field);

}  // namespace metadata_detail
}  // namespace plumo
