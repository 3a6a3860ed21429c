// SPDX-License-Identifier: Apache-2.0
// The photograph's metadata (EXIF, XMP, IPTC, ICC profile, comment, resolution), carried onto
// the encoded output block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/sandbox.hpp"

namespace plumo {

// What was read from the photograph's file, held in memory as plain bytes until the output is
// encoded. The pixels never depend on it: it only travels from the input file to the output.
// The metadata library parses these hostile bytes only in a child process under `limits`
// (see metadata_sandbox.hpp); this process holds and copies bytes.
class PhotoMetadata {
 public:
  // Reads the metadata of a photograph's file, its `size` bytes at `data` as the reader holds
  // them (the file is not opened again). Never throws. Only JPEG, PNG, TIFF and WebP files,
  // told by their own first bytes, are parsed, each as its own type; any other file
  // gives an empty record. Each block (EXIF, IPTC, XMP, ICC profile, comment) is read on its
  // own: one that cannot be parsed is kept as it stands where it can be (an XMP packet), or
  // dropped and named in `problem()`. A read that crashes or overruns its limits gives a
  // record without blocks whose problem is "the metadata could not be read within its limits".
  static PhotoMetadata read(const unsigned char* data, std::size_t size,
                            const SandboxLimits& limits = SandboxLimits());

  PhotoMetadata();
  ~PhotoMetadata();
  PhotoMetadata(PhotoMetadata&&) noexcept;
  PhotoMetadata& operator=(PhotoMetadata&&) noexcept;

  // True when there is nothing to copy and nothing to report.
  bool empty() const;
  // What was dropped or kept unparsed at the read, as for the reason line; empty when nothing.
  const std::string& problem() const;
  // True when apply_to has blocks or a resolution to put into the bytes; when false it leaves
  // them exactly as they are.
  bool carries_anything() const;

  // Puts the metadata into `encoded`, a complete image file in memory whose pixels are `size`.
  // A JPEG input's segments go onto a JPEG output as they stand, in their order (its JFIF
  // replaced by the output's, an Adobe segment kept only for YCbCr), the EXIF's pixel-size
  // fields set where they stand. Onto other outputs: the EXIF without its thumbnail, without
  // any tag that describes how pixels are stored, and with its pixel-dimension tags set to
  // `size`; the orientation tag unchanged; the XMP (its pixel size updated where it parsed),
  // IPTC, ICC profile and comment as read. The resolution goes in the output format's own
  // fields. Returns the reason line's text: every block
  // dropped, here or at the read, with why, or an empty text when all of it was copied (or
  // there was nothing). Never throws; when nothing could be copied `encoded` is left exactly
  // as it was. The metadata library works on the bytes in a child process under `limits`.
  std::string apply_to(std::vector<unsigned char>& encoded, cv::Size size,
                       const SandboxLimits& limits = SandboxLimits()) const;

 private:
  struct Contents;
  std::unique_ptr<Contents> contents_;
  std::string problem_;
};

}  // namespace plumo
