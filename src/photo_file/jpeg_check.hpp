// SPDX-License-Identifier: Apache-2.0
// Whether a JPEG file holds all of its image data, decided by libjpeg itself before the
// photograph is decoded for its pixels.
#pragma once

#include <string>

namespace plumo {

enum class JpegData {
  complete,    // every scan whole (a missing end marker alone loses nothing and counts as complete)
  ends_early,  // the data runs out inside a scan, or before the scans that complete the image
  unreadable,  // libjpeg refuses the file (a damaged header, say)
};

// Streams the JPEG file open at `fd` (read from its start; its offset is left anywhere)
// through libjpeg's decoder without keeping its pixels: a single-scan file needs a few rows of
// buffers whatever its declared size, and the check stops as soon as the data is found to run
// out, so that a small file declaring a huge image is refused at once. A file of several
// scans (progressive) is checked scan by scan in libjpeg's own coefficient buffer.
// Prints nothing. Where the file ends without its end marker, libjpeg's warning for that
// ("Premature end of JPEG file") goes to `end_warning` when given: a decoder reading from
// memory does not tell it.
JpegData check_jpeg_data(int fd, std::string* end_warning = nullptr);

}  // namespace plumo
