// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/exif_payload.hpp"

#include <cstdint>

namespace plumo {
namespace metadata_detail {

namespace {

constexpr uint16_t short_type = 3;
constexpr uint16_t long_type = 4;
constexpr uint16_t exif_directory_tag = 0x8769;

// The TIFF structure of a payload, read in its own byte order; every read is bounded by the
// payload's size and fails rather than reading past it.
class TiffWalk {
 public:
  // Reads `payload`; the setters write into `writable`, which must be the same string or null.
  TiffWalk(const std::string& payload, std::string* writable) : bytes_(payload), writable_(writable) {
    if (bytes_.size() < 8) return;
    if (bytes_.compare(0, 4, "II*\0", 4) == 0) {
      big_endian_ = false;
    } else if (bytes_.compare(0, 4, "MM\0*", 4) == 0) {
      big_endian_ = true;
    } else {
      return;
    }
    valid_ = true;
  }

  bool valid() const { return valid_; }
  uint32_t first_directory() const { return get32(4); }

  // The offset of the entry for `tag` in the directory at `directory`, or 0 when the directory
  // does not lie within the payload or holds no such entry.
  size_t find_entry(uint32_t directory, uint16_t tag) const {
    if (!valid_ || directory < 8 || directory > bytes_.size() - 2) return 0;
    const uint32_t count = get16(directory);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t entry = size_t(directory) + 2 + size_t(i) * 12;
      if (entry + 12 > bytes_.size()) return 0;
      if (get16(entry) == tag) return entry;
    }
    return 0;
  }

  bool directory_fits(uint32_t directory) const {
    if (!valid_ || directory < 8 || directory > bytes_.size() - 2) return false;
    return size_t(directory) + 2 + size_t(get16(directory)) * 12 <= bytes_.size();
  }

  uint16_t type(size_t entry) const { return get16(entry + 2); }
  uint32_t count(size_t entry) const { return get32(entry + 4); }
  uint32_t value(size_t entry) const {
    return type(entry) == short_type ? get16(entry + 8) : get32(entry + 8);
  }

  // A one-value SHORT or LONG entry set to `value`, a SHORT turned LONG where it must be.
  bool set_unsigned(size_t entry, uint32_t value) {
    if (writable_ == nullptr || count(entry) != 1 || (type(entry) != short_type && type(entry) != long_type)) return false;
    if (type(entry) == short_type && value <= 0xffff) {
      put16(entry + 8, static_cast<uint16_t>(value));
      return true;
    }
    put16(entry + 2, long_type);
    put32(entry + 8, value);
    return true;
  }

 private:
  uint32_t byte(size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
  uint32_t get16(size_t at) const {
    if (at + 2 > bytes_.size()) return 0;
    return big_endian_ ? (byte(at) << 8) | byte(at + 1) : (byte(at + 1) << 8) | byte(at);
  }
  uint32_t get32(size_t at) const {
    if (at + 4 > bytes_.size()) return 0;
    return big_endian_ ? (get16(at) << 16) | get16(at + 2) : (get16(at + 2) << 16) | get16(at);
  }
  void put16(size_t at, uint16_t value) {
    (*writable_)[at + (big_endian_ ? 0 : 1)] = static_cast<char>(value >> 8);
    (*writable_)[at + (big_endian_ ? 1 : 0)] = static_cast<char>(value & 0xff);
  }
  void put32(size_t at, uint32_t value) {
    put16(at + (big_endian_ ? 0 : 2), static_cast<uint16_t>(value >> 16));
    put16(at + (big_endian_ ? 2 : 0), static_cast<uint16_t>(value & 0xffff));
  }

  const std::string& bytes_;
  std::string* writable_;
  bool big_endian_ = false;
  bool valid_ = false;
};

}  // namespace

bool exif_payload_walks(const std::string& payload) {
  const TiffWalk walk(payload, nullptr);
  return walk.valid() && walk.directory_fits(walk.first_directory());
}

int exif_orientation(const std::string& payload) {
  const TiffWalk walk(payload, nullptr);
  const size_t entry = walk.find_entry(walk.first_directory(), 0x0112);
  if (entry == 0 || walk.count(entry) != 1 || walk.type(entry) != short_type) return 0;
  const uint32_t value = walk.value(entry);
  return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
}

std::vector<std::string> set_exif_pixel_size(std::string& payload, unsigned width, unsigned height) {
  std::vector<std::string> not_set;
  TiffWalk walk(payload, &payload);
  if (!walk.valid()) return not_set;
  const uint32_t first = walk.first_directory();
  const auto set = [&](uint32_t directory, uint16_t tag, unsigned value, const char* name) {
    const size_t entry = walk.find_entry(directory, tag);
    if (entry != 0 && !walk.set_unsigned(entry, value)) not_set.push_back(name);
  };
  set(first, 0x0100, width, "ImageWidth");
  set(first, 0x0101, height, "ImageLength");
  const size_t pointer = walk.find_entry(first, exif_directory_tag);
  if (pointer != 0 && walk.count(pointer) == 1 &&
      (walk.type(pointer) == long_type || walk.type(pointer) == 13 /* IFD */)) {
    const uint32_t exif = walk.value(pointer);
    set(exif, 0xa002, width, "PixelXDimension");
    set(exif, 0xa003, height, "PixelYDimension");
  }
  return not_set;
}

bool set_exif_upright(std::string& payload) {
  TiffWalk walk(payload, &payload);
  const size_t entry = walk.find_entry(walk.first_directory(), 0x0112);
  if (entry == 0) return true;
  if (walk.count(entry) != 1 || walk.type(entry) != short_type) return false;
  return walk.set_unsigned(entry, 1);
}

}  // namespace metadata_detail
}  // namespace plumo
