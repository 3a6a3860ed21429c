// The input photograph, opened once and read only as a photograph: its format is told from
// its own first bytes, a damaged JPEG is refused before any pixel is decoded, and every read
// goes to the same file, whatever becomes of its path meanwhile.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "photo_file/photo_format.hpp"
#include "photo_file/run_failure.hpp"

namespace plumo {

class PhotographFile {
 public:
  // Opens the regular file at `path` and checks that it is a photograph that can be read:
  // a format that plumo reads, and for a JPEG all of its image data present. Otherwise raises
  // RunFailure("cannot read input!"), having told `notice` why (in one line, for a file that
  // opened but is no photograph to read).
  static PhotographFile open(const std::string& path, const NoticeSink& notice);

  PhotographFile(PhotographFile&& other) noexcept;
  PhotographFile& operator=(PhotographFile&&) = delete;
  PhotographFile(const PhotographFile&) = delete;
  ~PhotographFile();

  PhotoFormat format() const { return format_; }

  // The pixels as 8-bit BGR as stored, without turning them by an orientation tag; raises
  // RunFailure("cannot read input!") when the decoder gives none.
  cv::Mat read_colour(const NoticeSink& notice) const;

  // The alpha channel (see read_alpha_channel) for the colour that read_colour gave, or empty.
  // Decodes the file again only when its header leaves room for an alpha channel.
  cv::Mat read_alpha(const cv::Mat& colour) const;

 private:
  PhotographFile(int fd, const std::string& path);
  std::string decoder_path() const;

  int fd_;
  std::string path_;
  PhotoFormat format_;
};

}  // namespace plumo
