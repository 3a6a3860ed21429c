// SPDX-License-Identifier: Apache-2.0
#include "photo_file/declared_size.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace plumo {

namespace {

// Bounds-checked reads of a file in memory: every accessor answers false past its end.
class Reader {
 public:
  Reader(const unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  // Compares count with what is left after at rather than adding the two, so a huge offset or
  // count cannot wrap around and pass.
  bool has(std::size_t at, std::size_t count) const { return at <= size_ && count <= size_ - at; }
  // No check here: callers prove the range with has() first. Bytes 01 02 read 0x0102 big-endian
  // and 0x0201 little-endian; the wider reads join two halves in the same order.
  std::uint32_t be16(std::size_t at) const { return std::uint32_t(bytes_[at]) << 8 | bytes_[at + 1]; }
  std::uint32_t le16(std::size_t at) const { return std::uint32_t(bytes_[at + 1]) << 8 | bytes_[at]; }
  std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
  std::uint32_t le32(std::size_t at) const { return le16(at + 2) << 16 | le16(at); }
  std::uint64_t be64(std::size_t at) const { return std::uint64_t(be32(at)) << 32 | be32(at + 4); }
  std::uint64_t le64(std::size_t at) const { return std::uint64_t(le32(at + 4)) << 32 | le32(at); }
  unsigned char at(std::size_t i) const { return bytes_[i]; }
  const unsigned char* data() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* bytes_;
  std::size_t size_;
};

DeclaredSize sized(std::uint64_t width, std::uint64_t height) { return DeclaredSize{width, height}; }

// The first frame header (SOF0 to SOF15 but DHT, JPG and DAC) before the first scan.
DeclaredSize jpeg_size(const Reader& r) {
  // Starts past the two-byte start-of-image marker.
  std::size_t at = 2;
  while (r.has(at, 2)) {
    if (r.at(at) != 0xff) return {};
    const unsigned char marker = r.at(at + 1);
    // Fill bytes are stepped one at a time, so ff ff c0 reads as the marker c0.
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    // RST0 to RST7 and TEM have no length field.
    if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
      at += 2;
      continue;
    }
    // A scan or the image's end before any frame header means no size is declared.
    if (marker == 0xda || marker == 0xd9 || !r.has(at + 2, 2)) return {};
    const std::size_t length = r.be16(at + 2);
    // The length counts its own two bytes, so a smaller value is damage; a length of at least 2
    // also keeps the loop moving forward.
    if (length < 2) return {};
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // The frame header holds its precision at at + 4, the height at at + 5 and the width at at +
      // 7.
      if (!r.has(at + 4, 5)) return {};
      return sized(r.be16(at + 7), r.be16(at + 5));
    }
    at += 2 + length;
  }
  return {};
}

DeclaredSize png_size(const Reader& r) {
  // IHDR's type sits at 12, after the signature and the chunk length; the width is at 16 and the
  // height at 20, both big-endian.
  if (!r.has(8, 16) || std::memcmp(r.data() + 12, "IHDR", 4) != 0) return {};
  return sized(r.be32(16), r.be32(20));
}

// The first directory's ImageWidth (256) and ImageLength (257), classic or BigTIFF.
DeclaredSize tiff_size(const Reader& r) {
  if (!r.has(0, 8)) return {};
  const bool little = r.at(0) == 'I';
  const auto u16 = [&](std::size_t at) { return little ? r.le16(at) : r.be16(at); };
  const auto u32 = [&](std::size_t at) { return little ? r.le32(at) : r.be32(at); };
  const auto u64 = [&](std::size_t at) { return little ? r.le64(at) : r.be64(at); };
  // Version 43 marks BigTIFF; any other value is read as classic.
  const bool big = u16(2) == 43;
  std::uint64_t width = 0, height = 0;
  // Entries hold the number in their value field; types not read here give 0. A repeated tag
  // overwrites an earlier one.
  const auto value = [&](std::uint32_t type, std::size_t at) -> std::uint64_t {
    if (type == 3) return u16(at);                 // SHORT
    if (type == 4 || type == 13) return u32(at);   // LONG, IFD
    if (type == 16 && big) return u64(at);         // LONG8
    return 0;
  };
  if (!big) {
    // Classic layout: 12-byte entries after a 16-bit count, with the value at +8.
    const std::size_t directory = u32(4);
    if (!r.has(directory, 2)) return {};
    const std::size_t count = u16(directory);
    // Stops at the count or at the first entry that would run past the file.
    for (std::size_t i = 0; i < count && r.has(directory + 2 + 12 * i, 12); ++i) {
      const std::size_t entry = directory + 2 + 12 * i;
      const std::uint32_t tag = u16(entry);
      if (tag == 256) width = value(u16(entry + 2), entry + 8);
      if (tag == 257) height = value(u16(entry + 2), entry + 8);
    }
  } else {
    // BigTIFF's offset size at 4 must be 8; 20-byte entries follow a 64-bit count, with the value
    // at +12.
    if (!r.has(8, 8) || u16(4) != 8) return {};
    const std::uint64_t directory = u64(8);
    // The check before the cast keeps a 64-bit offset from being truncated into range where size_t
    // is narrower.
    if (directory > r.size() || !r.has(static_cast<std::size_t>(directory), 8)) return {};
    const std::uint64_t count = u64(static_cast<std::size_t>(directory));
    for (std::uint64_t i = 0; i < count && r.has(static_cast<std::size_t>(directory + 8 + 20 * i), 20); ++i) {
      const std::size_t entry = static_cast<std::size_t>(directory + 8 + 20 * i);
      const std::uint32_t tag = u16(entry);
      if (tag == 256) width = value(u16(entry + 2), entry + 12);
      if (tag == 257) height = value(u16(entry + 2), entry + 12);
    }
  }
  return sized(width, height);
}

// The lossy frame header, the lossless header, or the extended header's canvas.
DeclaredSize webp_size(const Reader& r) {
  if (!r.has(12, 8)) return {};
  const unsigned char* chunk = r.data() + 12;
  if (std::memcmp(chunk, "VP8 ", 4) == 0 && r.has(20, 10)) {
    // The start code 9d 01 2a follows the 3-byte frame tag; the top two bits of each 16-bit size
    // are a scale, masked off.
    if (r.at(23) != 0x9d || r.at(24) != 0x01 || r.at(25) != 0x2a) return {};
    return sized(r.le16(26) & 0x3fff, r.le16(28) & 0x3fff);
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0 && r.has(20, 5)) {
    // Width - 1 and height - 1 are stored in 14 bits each, so a stored 255 means 256.
    if (r.at(20) != 0x2f) return {};
    const std::uint32_t bits = r.le32(21);
    return sized((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (std::memcmp(chunk, "VP8X", 4) == 0 && r.has(20, 10)) {
    // The canvas width - 1 and height - 1 are 24-bit little-endian numbers, after the flags and
    // reserved bytes.
    const std::uint32_t width = r.le16(24) | std::uint32_t(r.at(26)) << 16;
    const std::uint32_t height = r.le16(27) | std::uint32_t(r.at(29)) << 16;
    return sized(width + 1, height + 1);
  }
  return {};
}

DeclaredSize bmp_size(const Reader& r) {
  if (!r.has(14, 4)) return {};
  // The info header's size chooses the layout: 12 holds unsigned 16-bit sizes, 40 or more holds
  // signed 32-bit ones.
  const std::uint32_t header = r.le32(14);
  if (header == 12 && r.has(18, 4)) return sized(r.le16(18), r.le16(20));
  if (header < 40 || !r.has(18, 8)) return {};
  // A negative height marks top-down rows, so its magnitude is used; widening first lets
  // -2147483648 be negated.
  const std::int64_t width = static_cast<std::int32_t>(r.le32(18));
  const std::int64_t height = static_cast<std::int32_t>(r.le32(22));
  if (width <= 0) return {};
  return sized(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height < 0 ? -height : height));
}

// The decimal numbers of a PNM header, comments (# to the line's end) skipped.
class PnmTokens {
 public:
  explicit PnmTokens(const Reader& r) : r_(r) {}
  // Skips whitespace and # comments, then reads one run of digits; returns false at the end or
  // before a non-digit such as a sign.
  bool next(std::uint64_t& number) {
    while (at_ < r_.size()) {
      const unsigned char c = r_.at(at_);
      if (c == '#') {
        while (at_ < r_.size() && r_.at(at_) != '\n' && r_.at(at_) != '\r') ++at_;
      } else if (std::isspace(c)) {
        ++at_;
      } else {
        break;
      }
    }
    if (at_ >= r_.size() || !std::isdigit(r_.at(at_))) return false;
    number = 0;
    while (at_ < r_.size() && std::isdigit(r_.at(at_))) {
      // Checked before multiplying, so the value tops out near 1.1e13, far from wrapping.
      if (number > (std::uint64_t(1) << 40)) return false;
      number = number * 10 + (r_.at(at_++) - '0');
    }
    return true;
  }
  void skip(std::size_t count) { at_ += count; }

 private:
  const Reader& r_;
  std::size_t at_ = 0;
};

DeclaredSize pnm_size(const Reader& r) {
  if (!r.has(0, 3)) return {};
  // A 7 after the first byte marks PAM, whose header uses keyword lines.
  if (r.at(1) == '7') {
    // PAM: "WIDTH w" and "HEIGHT h" lines before ENDHDR.
    const std::size_t end = std::min<std::size_t>(r.size(), 4096);
    const std::string header(reinterpret_cast<const char*>(r.data()), end);
    std::uint64_t width = 0, height = 0;
    std::size_t line = 0;
    while (line < header.size()) {
      std::size_t next = header.find('\n', line);
      if (next == std::string::npos) next = header.size();
      const std::string text = header.substr(line, next - line);
      if (text.compare(0, 6, "ENDHDR") == 0) break;
      unsigned long long value = 0;
      // A later WIDTH or HEIGHT line overwrites an earlier one.
      if (std::sscanf(text.c_str(), "WIDTH %llu", &value) == 1) width = value;
      if (std::sscanf(text.c_str(), "HEIGHT %llu", &value) == 1) height = value;
      line = next + 1;
    }
    return sized(width, height);
  }
  PnmTokens tokens(r);
  // Past the magic, the first two numbers are the width and height; the maximum value is not
  // needed.
  tokens.skip(2);
  std::uint64_t width = 0, height = 0;
  if (!tokens.next(width) || !tokens.next(height)) return {};
  return sized(width, height);
}

// The codestream's SIZ segment, or a JP2 file's image header box (ihdr in jp2h).
DeclaredSize jpeg2000_size(const Reader& r) {
  // SIZ holds the extent at 8 and 12 and the image offset at 16 and 20.
  if (r.has(0, 4) && r.be16(0) == 0xff4f && r.be16(2) == 0xff51) {
    if (!r.has(4, 20)) return {};
    const std::uint64_t x = r.be32(8), y = r.be32(12), x0 = r.be32(16), y0 = r.be32(20);
    // Xsiz 1024 with XOsiz 24 gives 1000 columns; an offset at or past the extent gives unknown.
    if (x <= x0 || y <= y0) return {};
    return sized(x - x0, y - y0);
  }
  // Boxes: a 32-bit length (1: a 64-bit one follows the type, 0: to the end), a type.
  const auto find_box = [&](std::size_t from, std::size_t to, const char* type, std::size_t& content,
                            std::size_t& end) {
    std::size_t at = from;
    while (at + 8 <= to) {
      std::uint64_t length = r.be32(at);
      std::size_t header = 8;
      if (length == 1) {
        if (!r.has(at + 8, 8)) return false;
        length = r.be64(at + 8);
        header = 16;
      } else if (length == 0) {
        length = to - at;
      }
      // A box shorter than its header or longer than what remains ends the search; a length of at
      // least 8 also makes every step advance.
      if (length < header || length > to - at) return false;
      if (std::memcmp(r.data() + at + 4, type, 4) == 0) {
        content = at + header;
        end = at + static_cast<std::size_t>(length);
        return true;
      }
      at += static_cast<std::size_t>(length);
    }
    return false;
  };
  std::size_t header_box = 0, header_end = 0, image_box = 0, image_end = 0;
  // ihdr, inside jp2h, starts with the 32-bit height and then the width, hence the 8-byte minimum
  // and the swapped order below.
  if (!find_box(0, r.size(), "jp2h", header_box, header_end) ||
      !find_box(header_box, header_end, "ihdr", image_box, image_end) || image_end - image_box < 8) {
    return {};
  }
  return sized(r.be32(image_box + 4), r.be32(image_box));
}

// The header's attributes until the empty name: dataWindow (box2i) gives the size.
DeclaredSize openexr_size(const Reader& r) {
  std::size_t at = 8;
  const auto text_at = [&](std::size_t& position, std::string& text) {
    // The zero ending a name or type must come within 256 bytes.
    const void* zero = position < r.size() ? std::memchr(r.data() + position, 0, std::min<std::size_t>(r.size() - position, 256)) : nullptr;
    if (zero == nullptr) return false;
    const std::size_t length = static_cast<const unsigned char*>(zero) - (r.data() + position);
    text.assign(reinterpret_cast<const char*>(r.data() + position), length);
    position += length + 1;
    return true;
  };
  for (int attribute = 0; attribute < 4096; ++attribute) {
    std::string name, type;
    // An empty name ends the header, so without dataWindow the size is unknown.
    if (!text_at(at, name) || name.empty() || !text_at(at, type) || !r.has(at, 4)) return {};
    const std::size_t length = r.le32(at);
    at += 4;
    if (!r.has(at, length)) return {};
    if (name == "dataWindow" && type == "box2i" && length == 16) {
      // box2i bounds are inclusive: xMin 0 to xMax 1919 gives 1920 columns; 64-bit differences
      // cannot overflow.
      const std::int64_t x0 = static_cast<std::int32_t>(r.le32(at)), y0 = static_cast<std::int32_t>(r.le32(at + 4));
      const std::int64_t x1 = static_cast<std::int32_t>(r.le32(at + 8)), y1 = static_cast<std::int32_t>(r.le32(at + 12));
      if (x1 < x0 || y1 < y0) return {};
      return sized(static_cast<std::uint64_t>(x1 - x0 + 1), static_cast<std::uint64_t>(y1 - y0 + 1));
    }
    at += length;
  }
  return {};
}

// The resolution line after the header's empty line: "-Y h +X w" or another orientation.
DeclaredSize radiance_size(const Reader& r) {
  const std::size_t end = std::min<std::size_t>(r.size(), 65536);
  const std::string header(reinterpret_cast<const char*>(r.data()), end);
  // The resolution string follows the header's first empty line, matched only as two line feeds.
  const std::size_t blank = header.find("\n\n");
  if (blank == std::string::npos) return {};
  char first_sign = 0, first_axis = 0, second_sign = 0, second_axis = 0;
  unsigned long long first = 0, second = 0;
  if (std::sscanf(header.c_str() + blank + 2, "%c%c %llu %c%c %llu", &first_sign, &first_axis, &first,
                  &second_sign, &second_axis, &second) != 6) {
    return {};
  }
  // -Y 480 +X 640 names the rows first, giving 640 wide and 480 high; the signs are ignored.
  if (first_axis == 'Y' && second_axis == 'X') return sized(second, first);
  if (first_axis == 'X' && second_axis == 'Y') return sized(first, second);
  return {};
}

DeclaredSize sun_raster_size(const Reader& r) {
  if (!r.has(0, 12)) return {};
  // The width is at 4 and the height at 8, big-endian, after the magic.
  return sized(r.be32(4), r.be32(8));
}

}  // namespace

DeclaredSize declared_size_of(const unsigned char* bytes, std::size_t size, PhotoFormat format) {
  const Reader r(bytes, size);
  DeclaredSize declared;
  switch (format) {
    case PhotoFormat::jpeg: declared = jpeg_size(r); break;
    case PhotoFormat::png: declared = png_size(r); break;
    case PhotoFormat::tiff: declared = tiff_size(r); break;
    case PhotoFormat::webp: declared = webp_size(r); break;
    case PhotoFormat::bmp: declared = bmp_size(r); break;
    case PhotoFormat::pnm: declared = pnm_size(r); break;
    case PhotoFormat::jpeg2000: declared = jpeg2000_size(r); break;
    case PhotoFormat::openexr: declared = openexr_size(r); break;
    case PhotoFormat::radiance_hdr: declared = radiance_size(r); break;
    case PhotoFormat::sun_raster: declared = sun_raster_size(r); break;
    default: break;
  }
  // known() needs both sides above zero, so a width found without a height comes back as 0 x 0.
  return declared.known() ? declared : DeclaredSize();
}

}  // namespace plumo
