// SPDX-License-Identifier: Apache-2.0
#include "photo_file/image_writer.hpp"

#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/run_failure.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>


#include "photo_file/image_memory.hpp"
#include "photo_file/temporary_files.hpp"
#include "photo_file/output_path.hpp"
#include "photo_file/write_all.hpp"

namespace plumo {

namespace {

// Longest name of one folder entry (NAME_MAX) on the file systems Linux uses.
constexpr size_t max_name_bytes = 255;

// The extension of one name: from its last '.', or empty.
std::string extension_of_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The temporary's name beside the destination `name`, as a pattern for TemporaryFile::create:
// hidden, the destination's name, plumo's mark and the destination's extension last
// (".photo_out.png.plumo-XXXXXX.png"), so that a file left by a killed run tells what it was.
// It always fits in one folder entry: a long name is cut, then an extension too long to keep.
std::string temporary_pattern(const std::string& name, std::string& extension) {
  static const std::string mark = ".plumo-XXXXXX";
  extension = extension_of_name(name);
  if (1 + mark.size() + extension.size() > max_name_bytes) extension.clear();
  const size_t kept = std::min(name.size(), max_name_bytes - 1 - mark.size() - extension.size());
  return "." + name.substr(0, kept) + mark + extension;
}

// Encodes `image` as the output's extension names its format. An extension that names none
// (no extension, "png " with a blank) is given to the encoder as one that no writer has, so
// that OpenCV raises its own error for it as for an unknown one. An output that no encoder
// writes raises RunFailure("error in output!") with the codec's reason; an encoder that fails
// gives false.
bool encode_for(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& encoded) {
  const std::string extension = output_extension(path);
  std::string error;
  if (encode_image(extension.empty() ? std::string(".") : extension, image, encoded, error)) return true;
  const bool no_encoder = error.find("could not find encoder") != std::string::npos ||
                          error.compare(0, 17, "no encoder writes") == 0 ||
                          error.find("cannot be loaded") != std::string::npos;
  if (no_encoder) throw RunFailure("error in output!", as_line(error.c_str()));
  return false;
}

// Resolves the destination and creates the temporary in its folder, with the mode it starts
// with; -1 when the output must not or cannot be written there.
int create_beside(const std::string& path, OutputDestination& destination, ExistingOutput& existing,
                  TemporaryFile& temporary) {
  if (!destination.resolve(path) || !inspect_existing_output(destination, existing)) return -1;
  std::string extension;
  const std::string pattern = temporary_pattern(destination.name(), extension);
  return temporary.create(destination.folder(), pattern, extension.size(), creation_mode(existing));
}

}  // namespace

WriteResult write_image_atomically(const std::string& path, const cv::Mat& image,
                                   const EncodedEdit& edit_encoded) {
  std::vector<unsigned char> encoded;
  // Room for what the encoders write (a little over the pixels' own bytes at most, for
  // incompressible ones), kept by the encoder, which only clears the buffer.
  const size_t pixel_bytes = image.total() * image.elemSize();
  reserve_in_large_pages(encoded, pixel_bytes + pixel_bytes / 64 + (size_t(64) << 10));
  if (!encode_for(path, image, encoded)) return WriteResult::failed;
  if (edit_encoded) edit_encoded(encoded);

  // Every step from here happens in the folder resolved now, whatever is renamed meanwhile.
  OutputDestination destination;
  ExistingOutput existing;
  TemporaryFile temporary;
  const int fd = create_beside(path, destination, existing, temporary);
  if (fd < 0) return WriteResult::failed;
  // The bytes first: a write clears the set-user and set-group bits of a file that its
  // writer could not set itself.
  bool ok = write_all(fd, encoded.data(), encoded.size());
  ok = ok && take_over_ownership(fd, existing);
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && temporary.rename_onto(destination.name());
  if (!ok) return WriteResult::failed;  // the temporary is removed on the way out
  // The new name survives a power cut once the folder is flushed.
  const bool synced = ::fsync(destination.folder()) == 0;
  return destination.close() && synced ? WriteResult::written : WriteResult::failed;
}

bool output_can_be_written(const std::string& path) {
  // An image of the final one's kind finds the encoder, or raises its error, exactly as the
  // final one will; an encoder that cannot take that kind (8-bit colour) refuses it as it
  // would refuse the final one. 64 x 64 pixels, as some encoders refuse tiny images (the JPEG
  // 2000 one everything under 32 x 32) that no photograph is.
  const cv::Mat probe_image(64, 64, CV_8UC3, cv::Scalar::all(128));
  std::vector<unsigned char> encoded;
  if (!encode_for(path, probe_image, encoded)) return false;

  OutputDestination destination;
  ExistingOutput existing;
  TemporaryFile probe;
  const int fd = create_beside(path, destination, existing, probe);
  if (fd < 0) return false;
  ::close(fd);
  probe.remove();
  return true;
}

}  // namespace plumo
