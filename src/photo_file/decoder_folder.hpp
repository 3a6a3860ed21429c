// SPDX-License-Identifier: Apache-2.0
// A folder of the decoding process's own for the copy of the photograph that OpenCV's decoders
// of some formats (JPEG 2000, OpenEXR, Radiance HDR, PFM, Sun raster) write and read back,
// since they read only files. Left to OpenCV, that copy goes to /tmp under a name that OpenCV
// frees before it opens it again (another user could put a link there first), readable by all
// under the usual umask, and stays there when a decoder crashes or runs out of its limits.
#pragma once

#include <string>

namespace plumo {

class DecoderFolder {
 public:
  // A new folder of mode 0700 in $TMPDIR (an absolute path), else in /tmp; check made().
  DecoderFolder();
  // Removes the folder with whatever the decoder left in it.
  ~DecoderFolder();
  DecoderFolder(const DecoderFolder&) = delete;
  DecoderFolder& operator=(const DecoderFolder&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  int error() const { return error_; }  // errno of the failed creation

 private:
  std::string path_;
  int error_ = 0;
};

}  // namespace plumo
