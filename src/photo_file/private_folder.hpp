// SPDX-License-Identifier: Apache-2.0
// A folder of this process's own (mode 0700) for the files that OpenCV's codecs of some formats
// (JPEG 2000, OpenEXR, Radiance HDR, PFM, Sun raster) read and write only as files: the
// decoding process's copy of the photograph, the encoder's output. Left to OpenCV, such a file
// goes to /tmp under a name that OpenCV frees before it opens it again (another user could
// put a link there first), readable by all under the usual umask, and stays there when the
// codec crashes or runs out of its limits.
#pragma once

#include <string>

namespace plumo {

class PrivateFolder {
 public:
  // A new folder of mode 0700 in $TMPDIR (an absolute path), else in /tmp; check made().
  PrivateFolder();
  // Removes the folder with whatever was left in it.
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  int error() const { return error_; }  // errno of the failed creation
  const std::string& base() const { return base_; }  // the folder it is made in

 private:
  std::string base_;
  std::string path_;
  int error_ = 0;
};

}  // namespace plumo
