// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/iptc_datasets.hpp"

#include <cstring>

#include <exiv2/jpgimage.hpp>

#include "photo_file/metadata/png_chunks.hpp"

namespace plumo {
namespace metadata_detail {

namespace {

size_t be16(const unsigned char* p) { return (size_t(p[0]) << 8) | p[1]; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A compressed text's zlib stream inflated, or "" when it is broken or over the bound.
std::string inflated(const unsigned char* data, size_t size, size_t most) {
  std::string text;
  return inflate_at_most(data, size, most, text) ? text : std::string();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A raw profile as ImageMagick writes it into a PNG text chunk: "\n", its name, "\n", its
// length in spaces and digits, "\n", then the bytes in hexadecimal over lines. "" when the
// text holds fewer digits than its length says.
std::string raw_profile_bytes(const std::string& text) {
  size_t at = 0;
  const auto skip_space = [&] {
    while (at < text.size() && is_space(text[at])) ++at;
  };
  skip_space();
  while (at < text.size() && !is_space(text[at])) ++at;  // the name
  skip_space();
  size_t length = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    length = length * 10 + static_cast<size_t>(text[at++] - '0');
    if (length > text.size() / 2) return "";
  }
  std::string bytes;
  bytes.reserve(length);
  int high = -1;
  for (; at < text.size() && bytes.size() < length; ++at) {
    const int digit = hex_digit(text[at]);
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes.size() == length ? bytes : "";
}

// The text of a PNG tEXt, zTXt or iTXt chunk whose keyword is `keyword`, or "".
std::string png_text(const std::string& type, const unsigned char* data, size_t size, const char* keyword) {
  const size_t keyword_size = std::strlen(keyword);
  if (size < keyword_size + 1 || std::memcmp(data, keyword, keyword_size + 1) != 0) return "";
  size_t at = keyword_size + 1;
  if (type == "tEXt") return std::string(reinterpret_cast<const char*>(data + at), size - at);
  if (type == "zTXt") {
    if (at + 1 > size || data[at] != 0) return "";
    return inflated(data + at + 1, size - at - 1, most_kept_bytes);
  }
  if (type != "iTXt" || at + 2 > size) return "";
  const bool compressed = data[at] != 0;
  at += 2;
  for (int field = 0; field < 2; ++field) {  // the language tag and the translated keyword
    const void* end = std::memchr(data + at, 0, size - at);
    if (end == nullptr) return "";
    at = static_cast<size_t>(static_cast<const unsigned char*>(end) - data) + 1;
  }
  if (!compressed) return std::string(reinterpret_cast<const char*>(data + at), size - at);
  return inflated(data + at, size - at, most_kept_bytes);
}

}  // namespace

std::string iptc_of_photoshop(const unsigned char* data, size_t size) {
  std::string iim;
  const unsigned char* at = data;
  const unsigned char* const end = data + size;
  const Exiv2::byte* record = nullptr;
  uint32_t header_size = 0;
  uint32_t data_size = 0;
  while (at < end && size <= 0x7fffffffu &&
         Exiv2::Photoshop::locateIptcIrb(at, static_cast<long>(end - at), &record, &header_size, &data_size) == 0) {
    if (record < at || header_size > static_cast<size_t>(end - record) ||
        data_size > static_cast<size_t>(end - record) - header_size) {
      break;
    }
    iim.append(reinterpret_cast<const char*>(record + header_size), data_size);
    // The next resource starts after this one's data, padded to an even size.
    const size_t next = static_cast<size_t>(record - at) + header_size + data_size + (data_size & 1);
    if (next == 0 || next > static_cast<size_t>(end - at)) break;
    at += next;
  }
  return iim;
}

size_t photoshop_resources_besides_iptc(const unsigned char* data, size_t size) {
  size_t others = 0;
  size_t at = 0;
  // Each resource: a four-letter signature, its id, a name (a length byte and the name, padded
  // to an even size), the data's size and the data, padded to an even size.
  while (size - at >= 12 && std::memcmp(data + at + 1, "BIM", 3) == 0) {
    const unsigned id = (unsigned(data[at + 4]) << 8) | data[at + 5];
    const size_t name = (size_t(1) + data[at + 6] + 1) & ~size_t(1);
    if (name > size - at - 6 || size - at - 6 - name < 4) break;
    const size_t length = read_be32(data + at + 6 + name);
    const size_t padded = length + (length & 1);
    if (padded < length || padded > size - at - 10 - name) break;
    if (id != 0x0404) ++others;
    at += 10 + name + padded;
  }
  return others;
}

std::string iptc_of_jpeg(const Bytes& jpeg) {
  Bytes resources;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
    const size_t length = be16(&jpeg[at + 2]);
    if (length < 2 || length > jpeg.size() - at - 2) break;
    const unsigned char* payload = &jpeg[at + 4];
    const size_t payload_size = length - 2;
    if (jpeg[at + 1] == 0xed && payload_size >= 14 && std::memcmp(payload, "Photoshop 3.0\0", 14) == 0) {
      resources.insert(resources.end(), payload + 14, payload + payload_size);
    }
    at += 2 + length;
  }
  return iptc_of_photoshop(resources.data(), resources.size());
}

std::string iptc_of_png(const Bytes& png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) break;
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const std::string text = png_text(type, &png[at + 8], length, "Raw profile type iptc");
    const std::string profile = raw_profile_bytes(text);
    if (!profile.empty()) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(profile.data());
      const std::string iim = iptc_of_photoshop(bytes, profile.size());
      return iim.empty() ? profile : iim;
    }
    at += 12 + length;
  }
  return "";
}

std::string iptc_of_tiff(const Exiv2::ExifData& exif, Exiv2::ByteOrder order) {
  const auto raw = [&](const char* key) {
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found == exif.end() || found->size() <= 0) return std::string();
    std::string bytes(static_cast<size_t>(found->size()), '\0');
    found->copy(reinterpret_cast<Exiv2::byte*>(&bytes[0]), order);
    return bytes;
  };
  std::string iim = raw("Exif.Image.IPTCNAA");
  if (!iim.empty()) {
    // The tag's type (LONG, as a rule) pads the datasets with zeros to its size: they are no
    // part of the IPTC, and would follow it onto an output that stores it as its bytes.
    size_t end = 0;
    while (end + 5 <= iim.size() && static_cast<unsigned char>(iim[end]) == 0x1c) {
      const size_t length = (size_t(static_cast<unsigned char>(iim[end + 3])) << 8) | static_cast<unsigned char>(iim[end + 4]);
      if ((length & 0x8000) != 0 || length > iim.size() - end - 5) break;  // an extended or cut dataset
      end += 5 + length;
    }
    if (end > 0 && iim.find_first_not_of('\0', end) == std::string::npos) iim.resize(end);
    return iim;
  }
  const std::string resources = raw("Exif.Image.ImageResources");
  return iptc_of_photoshop(reinterpret_cast<const unsigned char*>(resources.data()), resources.size());
}

Exiv2::IptcData undecoded_iptc(const std::string& iim) {
  Exiv2::IptcData iptc;
  const auto* bytes = reinterpret_cast<const unsigned char*>(iim.data());
  const size_t size = iim.size();
  size_t at = 0;
  while (at < size && size - at >= 5) {
    if (bytes[at] != 0x1c) {
      ++at;
      continue;
    }
    const uint16_t record = bytes[at + 1];
    const uint16_t dataset = bytes[at + 2];
    size_t length = be16(&bytes[at + 3]);
    at += 5;
    if ((length & 0x8000) != 0) {  // an extended dataset: its length in the next bytes
      const size_t length_size = length & 0x7fff;
      if (length_size > 4 || length_size > size - at) break;
      length = 0;
      for (size_t i = 0; i < length_size; ++i) length = (length << 8) | bytes[at++];
    }
    if (length > size - at) break;
    Exiv2::DataValue value(bytes + at, static_cast<long>(length), Exiv2::invalidByteOrder, Exiv2::undefined);
    iptc.add(Exiv2::IptcKey(dataset, record), &value);
    at += length;
  }
  return iptc;
}

}  // namespace metadata_detail
}  // namespace plumo
