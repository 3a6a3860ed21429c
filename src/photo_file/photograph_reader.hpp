// SPDX-License-Identifier: Apache-2.0
// The input photograph, read once and only as a photograph: its format told from its own first
// bytes, its declared size held to a limit before any pixel is allocated, and its pixels
// decoded in a process of its own under limits.
#pragma once

#include <cstdint>
#include <string>

#include "photo_file/declared_size.hpp"
#include "photo_file/decoding_process.hpp"
#include "photo_file/photo_format.hpp"
#include "photo_file/photograph_bytes.hpp"
#include "photo_file/run_failure.hpp"

namespace plumo {

// The largest photograph plumo reads by default: 2^28 pixels (268 megapixels), above the
// photographs of every camera, and still a run of a few GB.
constexpr std::uint64_t default_max_pixels = std::uint64_t(1) << 28;

// The largest file read as a photograph: the decoders take their input in one piece of at most
// this many bytes.
constexpr std::uint64_t max_photograph_file_bytes = 0x7fffffff;

class PhotographFile {
 public:
  // Reads the regular file at `path` once and checks that it is a photograph to read: a format
  // that plumo reads, and a declared size of at most `max_pixels`. Otherwise raises
  // RunFailure("cannot read input!"), having told `notice` why in one line (for a file that
  // was read but is no photograph to decode). Notices are reasons without the program's name
  // or the path, which the caller adds.
  static PhotographFile open(const std::string& path, std::uint64_t max_pixels, const NoticeSink& notice);

  PhotoFormat format() const { return format_; }
  DeclaredSize declared_size() const { return declared_; }
  const PhotographBytes& bytes() const { return bytes_; }

  // Decodes the pixels as 8-bit BGR as stored, without turning them by an orientation tag, and
  // with `with_alpha` the alpha channel too, in the same decoding, where the file may hold one
  // (see file_may_hold_alpha).
  // Raises RunFailure("cannot read input!") when there are none, having told `notice` why;
  // tells it the decoder's own warnings.
  DecodedPhotograph decode(bool with_alpha, const NoticeSink& notice) const;

 private:
  PhotographBytes bytes_;
  PhotoFormat format_ = PhotoFormat::unknown;
  DeclaredSize declared_;
  std::uint64_t max_pixels_ = default_max_pixels;
};

}  // namespace plumo
