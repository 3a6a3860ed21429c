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

#include "photo_file/photo_format.hpp"
#include "photo_file/sandbox.hpp"

namespace plumo {

// The reason lines of a metadata copy: what was left out ("metadata not copied: ...") and what
// went onto the output as the photograph held it, not understood or not edited as it needed
// ("metadata copied as it stands: ..."). Both empty when everything was copied as meant.
struct MetadataReport {
  std::string not_copied;
  std::string copied_as_it_stands;
  bool empty() const { return not_copied.empty() && copied_as_it_stands.empty(); }
};

// What was read from the photograph's file, held in memory as plain bytes until the output is
// encoded. The denoised pixels never depend on it: it travels from the input file to the output,
// and only the caption's place follows the orientation it gives the output.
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

  // The metadata a container handed over as blocks (a HEIF file's, from its decoder): `exif`
  // from its TIFF header on, the `xmp` packet, the `icc` profile, each checked in the child as
  // read() checks a file's, and carried as it stands. The pixels are upright (the decoder
  // applied the container's turn and mirror), so the output's orientation fields say 1 and
  // displayed_orientation() is 1. `left_out`, when not empty, is a reason that names what the
  // decoder did not hand over, for the reason line.
  static PhotoMetadata from_embedded(const std::string& exif, const std::string& xmp, const std::string& icc,
                                     const std::string& left_out = std::string(),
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
  // The orientation (1 to 8) that a viewer turns an output of `output_format` by once apply_to
  // has put this metadata into it: the EXIF's orientation tag, else the XMP's tiff:Orientation.
  // 1 when neither holds a valid one, when the read failed, where the output is marked upright
  // (a TIFF whose reader turned the pixels), and for a format that stores no metadata (BMP, PNM).
  // Decided from the read alone: a block that the write then loses after all is not foreseen.
  int displayed_orientation(PhotoFormat output_format) const;

  // Puts the metadata into `encoded`, a complete image file in memory whose pixels are `size`.
  // Each block goes as the photograph held it wherever the output holds it as a block: a JPEG
  // input's segments onto a JPEG output in their order (its JFIF replaced by the output's, an
  // Adobe segment kept only where its colour transform is the output's); the EXIF payload into
  // a JPEG's APP1, a PNG's eXIf, a WebP's EXIF chunk, maker notes and thumbnail byte for byte;
  // the XMP packet as it stands (a JPEG's extension joined to it where the output holds one
  // packet); the IPTC datasets, profile and comment as read. Only the pixel-size fields are set
  // to `size`, where they stand. Onto a TIFF the EXIF becomes the first directory's fields, but
  // for those that describe how the input stored its pixels. The resolution goes in the output
  // format's own fields. Returns the reason lines: what was left out, and what went as it stood
  // without being understood or without an edit it needed. Never throws; when nothing could be
  // copied `encoded` is left exactly as it was. The metadata library works on the bytes in a
  // child process under `limits`.
  MetadataReport apply_to(std::vector<unsigned char>& encoded, cv::Size size,
                       const SandboxLimits& limits = SandboxLimits()) const;

 private:
  struct Contents;
  std::unique_ptr<Contents> contents_;
  std::string problem_;
  int displayed_orientation_ = 1;
};

}  // namespace plumo
