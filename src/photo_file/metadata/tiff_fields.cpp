// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/tiff_fields.hpp"

#include "photo_file/codecs/image_codecs.hpp"

#include <algorithm>
#include <cmath>
#include <exception>


#include "photo_file/metadata/exiv2_bridge.hpp"

// Exiv2 0.27 hands its streams and images over as std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace plumo {
namespace metadata_detail {

namespace {

// One entry of a TIFF directory to be set: its tag, field type, count and value bytes in the
// file's byte order.
struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  Bytes value;
};

class TiffOrder {
 public:
  explicit TiffOrder(bool little) : little_(little) {}
  uint16_t get16(const Bytes& b, size_t at) const {
    return little_ ? uint16_t(b[at] | (b[at + 1] << 8)) : uint16_t((b[at] << 8) | b[at + 1]);
  }
  uint32_t get32(const Bytes& b, size_t at) const { return little_ ? read_le32(&b[at]) : read_be32(&b[at]); }
  void put16(Bytes& b, uint16_t v) const {
    if (little_) {
      b.insert(b.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)});
    } else {
      b.insert(b.end(), {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
    }
  }
  void put32(Bytes& b, uint32_t v) const {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (little_ ? 8 * i : 24 - 8 * i)));
  }
  void set32(Bytes& b, size_t at, uint32_t v) const {
    Bytes four;
    put32(four, v);
    std::copy(four.begin(), four.end(), b.begin() + static_cast<long>(at));
  }

 private:
  bool little_;
};

// Sets `entries` in the first directory of a classic TIFF: a new directory holding the old
// entries, less those of the same tags, and the new ones in tag order is appended with its
// values, and the header points at it. The library writes neither a TIFF's resolution nor an
// XMP packet that it cannot parse. False, with `tiff` unchanged, for a file of another shape.
bool set_tiff_entries(Bytes& tiff, std::vector<TiffEntry> entries) {
  if (tiff.size() < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) return false;
  const TiffOrder order(tiff[0] == 'I');
  if (order.get16(tiff, 2) != 42) return false;
  const size_t directory = order.get32(tiff, 4);
  if (directory < 8 || directory + 2 > tiff.size()) return false;
  const size_t count = order.get16(tiff, directory);
  if (directory + 2 + 12 * count + 4 > tiff.size()) return false;
  std::vector<std::pair<uint16_t, Bytes>> kept;  // tag and the whole 12-byte entry
  for (size_t i = 0; i < count; ++i) {
    const size_t at = directory + 2 + 12 * i;
    const uint16_t tag = order.get16(tiff, at);
    const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const TiffEntry& e) { return e.tag == tag; });
    if (!replaced) kept.emplace_back(tag, Bytes(tiff.begin() + static_cast<long>(at), tiff.begin() + static_cast<long>(at + 12)));
  }
  const uint32_t next_directory = order.get32(tiff, directory + 2 + 12 * count);
  Bytes out = tiff;
  if (out.size() % 2 != 0) out.push_back(0);
  const size_t total = kept.size() + entries.size();
  const size_t new_directory = out.size();
  size_t value_at = new_directory + 2 + 12 * total + 4;
  size_t value_bytes = 0;
  for (const TiffEntry& entry : entries) value_bytes += entry.value.size() + 1;
  if (total > 0xffff || value_at + value_bytes > 0xffffffffu) return false;
  Bytes values;
  for (TiffEntry& entry : entries) {
    Bytes field;
    order.put16(field, entry.tag);
    order.put16(field, entry.type);
    order.put32(field, entry.count);
    if (entry.value.size() <= 4) {
      entry.value.resize(4, 0);
      field.insert(field.end(), entry.value.begin(), entry.value.end());
    } else {
      order.put32(field, static_cast<uint32_t>(value_at + values.size()));
      values.insert(values.end(), entry.value.begin(), entry.value.end());
      if (values.size() % 2 != 0) values.push_back(0);
    }
    kept.emplace_back(entry.tag, field);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  order.put16(out, static_cast<uint16_t>(total));
  for (const auto& entry : kept) out.insert(out.end(), entry.second.begin(), entry.second.end());
  order.put32(out, next_directory);
  out.insert(out.end(), values.begin(), values.end());
  order.set32(out, 4, static_cast<uint32_t>(new_directory));
  tiff.swap(out);
  return true;
}

TiffEntry rational_entry(const TiffOrder& order, uint16_t tag, double value) {
  // Whole numbers exactly; anything else to a thousandth.
  const bool whole = value == std::floor(value);
  const double numerator = std::min(4e9, whole ? value : std::round(value * 1000));
  TiffEntry entry{tag, 5, 1, {}};
  order.put32(entry.value, static_cast<uint32_t>(numerator));
  order.put32(entry.value, whole ? 1 : 1000);
  return entry;
}

}  // namespace

void set_tiff_resolution(Bytes& tiff, const Resolution& r) {
  if (tiff.size() < 2) return;
  const TiffOrder order(tiff[0] == 'I');
  const double scale = r.centimetres ? 1 / 2.54 : 1.0;
  TiffEntry unit{296, 3, 1, {}};
  order.put16(unit.value, r.centimetres ? 3 : 2);
  set_tiff_entries(tiff, {rational_entry(order, 282, r.x * scale), rational_entry(order, 283, r.y * scale), unit});
}

// The XMP packet as it stands, in the tag that holds a TIFF's XMP (700, bytes).
bool set_tiff_xmp_packet(Bytes& tiff, const std::string& packet) {
  if (packet.size() > 0x7fffffffu) return false;
  return set_tiff_entries(tiff, {TiffEntry{700, 1, static_cast<uint32_t>(packet.size()), Bytes(packet.begin(), packet.end())}});
}

size_t set_tiff_photograph_fields(Bytes& tiff, const Exiv2::ExifData& carried) {
  if (tiff.size() < 2) return 0;
  const TiffOrder order(tiff[0] == 'I');
  const Exiv2::ByteOrder byte_order = tiff[0] == 'I' ? Exiv2::littleEndian : Exiv2::bigEndian;
  auto image = open_bytes(PhotoFormat::tiff, tiff.data(), tiff.size());
  image->readMetadata();
  const Exiv2::ExifData& written = image->exifData();
  std::vector<TiffEntry> entries;
  for (const Exiv2::Exifdatum& datum : carried) {
    const uint16_t tag = datum.tag();
    // The pixel size is the output's own, and the resolution is set on its own way.
    const bool own_field = tag == 256 || tag == 257 || tag == 282 || tag == 283 || tag == 296;
    if (datum.groupName() != "Image" || own_field || written.findKey(Exiv2::ExifKey(datum.key())) != written.end()) {
      continue;
    }
    const int type = static_cast<int>(datum.typeId());
    const long type_size = Exiv2::TypeInfo::typeSize(datum.typeId());
    if (type < Exiv2::unsignedByte || type > Exiv2::tiffIfd || type_size <= 0 || datum.size() <= 0 ||
        datum.size() % type_size != 0 || datum.size() > 0x7fffffffL) {
      continue;
    }
    TiffEntry entry{tag, static_cast<uint16_t>(type), static_cast<uint32_t>(datum.size() / type_size),
                    Bytes(static_cast<size_t>(datum.size()))};
    datum.copy(entry.value.data(), byte_order);
    entries.push_back(std::move(entry));
  }
  if (entries.empty() || !set_tiff_entries(tiff, entries)) return 0;
  return entries.size();
}

bool tiff_reader_applies_orientation(int orientation) try {
  prepare_library();
  cv::Mat probe(2, 3, CV_8UC3);
  for (int i = 0; i < 6; ++i) probe.at<cv::Vec3b>(i / 3, i % 3) = cv::Vec3b(40 * i, 255 - 40 * i, 7 * i);
  std::vector<unsigned char> tiff;
  std::string error;
  if (!encode_image(".tiff", probe, tiff, error)) return false;
  auto image = open_bytes(PhotoFormat::tiff, tiff.data(), tiff.size());
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
  image->setExifData(exif);
  image->writeMetadata();
  const std::vector<unsigned char> turned = io_bytes(image->io());
  if (turned.empty()) return false;
  cv::Mat read;
  if (decode_photograph(turned.data(), turned.size(), DecodedChannels::colour, 64, read).status !=
      DecodeStatus::decoded) {
    return false;
  }
  return read.size() != probe.size() || cv::norm(read, probe, cv::NORM_INF) != 0;
} catch (const std::exception&) {
  return false;  // as the reader is told: pixels as stored
}

}  // namespace metadata_detail
}  // namespace plumo
