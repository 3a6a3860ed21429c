// The photograph's metadata (EXIF, XMP, IPTC, ICC profile), carried onto the encoded output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace plumo {

// What was read from the photograph's file, held in memory until the output is encoded. The
// pixels never depend on it: it only travels from the input file to the output bytes.
class PhotoMetadata {
 public:
  // Reads the metadata of the file at `path`. Never throws. A file that holds none, or that the
  // metadata library does not know (PPM, ...), gives an empty record; a block that cannot be
  // read (corrupt EXIF, ...) gives an empty record whose `problem()` says why.
  static PhotoMetadata read(const std::string& path);

  PhotoMetadata();
  ~PhotoMetadata();
  PhotoMetadata(PhotoMetadata&&) noexcept;
  PhotoMetadata& operator=(PhotoMetadata&&) noexcept;

  // True when there is nothing to copy and nothing to report.
  bool empty() const;
  const std::string& problem() const;

  // Puts the metadata into `encoded`, a complete image file in memory whose pixels are `size`:
  // the EXIF without its thumbnail and with its pixel-dimension tags set to `size`, the
  // orientation tag unchanged, the XMP, IPTC and ICC profile as read. Returns what could not be
  // copied, or an empty text when all of it was (or there was nothing). Never throws; when
  // nothing could be copied `encoded` is left exactly as it was.
  std::string apply_to(std::vector<unsigned char>& encoded, cv::Size size) const;

 private:
  struct Contents;
  std::unique_ptr<Contents> contents_;
  std::string problem_;
};

// The CRC-32 that PNG chunks carry (polynomial 0xedb88320), of `size` bytes.
uint32_t crc32(const unsigned char* data, size_t size);

}  // namespace plumo
