// SPDX-License-Identifier: Apache-2.0
// A PNG's own chunks: the walk that sorts its metadata by block, the chunks that carry the
// blocks onto an output, and the pHYs chunk.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// The zlib stream of `size` bytes at `data` (a PNG's compressed text, or its profile), inflated
// into `out` up to `most` bytes; false when it is broken, cut short, or inflates to more.
bool inflate_at_most(const unsigned char* data, size_t size, size_t most, std::string& out);

// Walks the chunks, reading only those that hold metadata; the pixel data is skipped.
bool sort_png(const unsigned char* data, size_t size, SortedInput& sorted);

// True when every chunk up to IEND is one of the pixels' own (header, palette, transparency,
// data, colour description, background) or a pHYs of its size: no block to read, so the
// sorting can be done without the metadata library's child. False for anything else, or where
// the walk cannot tell.
bool png_holds_only_image_chunks(const unsigned char* data, size_t size);

// The keywords of the text chunks in `chunks` (whole chunks, as SortedInput::png_text holds
// them), in their order; a walk that stops early gives those before the fault.
std::vector<std::string> png_text_keywords(const std::string& chunks);

// The most data one PNG chunk holds: its length field stays below 2^31.
constexpr size_t most_png_chunk_bytes = 0x7fffffffu;

// Puts the blocks into `png`, a whole PNG as the encoder wrote it, before its first IDAT: the
// profile as iCCP ("ICC profile", zlib), the EXIF payload as eXIf, the XMP packet as iTXt
// "XML:com.adobe.xmp", the IPTC datasets as zTXt "Raw profile type iptc" (inside a Photoshop
// resource 0x0404), the comment as tEXt "Comment" when it is Latin-1 text, else as iTXt. Every
// block's bytes go in as given. Returns the blocks that could not go in, with why; `png` is
// left as it was when it is not a PNG whose chunks walk. `most_chunk_bytes` is the chunk limit.
std::vector<Drop> put_png_metadata(Bytes& png, const CarriedBlocks& blocks,
                                   size_t most_chunk_bytes = most_png_chunk_bytes);

// The keyword and text of a tEXt, zTXt or iTXt chunk's data, the text as UTF-8 (tEXt and zTXt
// hold Latin-1) and inflated where it is compressed; false when the data is no such chunk's or
// its text inflates to more than `most` bytes.
bool read_png_text(const std::string& type, const Bytes& data, size_t most, std::string& keyword,
                   std::string& text);

// A pHYs chunk right after the header chunk, in place of any there was.
void set_png_physical_size(Bytes& png, const Resolution& r);

}  // namespace metadata_detail
}  // namespace plumo
