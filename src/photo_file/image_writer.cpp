#include "photo_file/image_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "photo_file/image_memory.hpp"
#include "photo_file/temporary_files.hpp"
#include "photo_file/output_path.hpp"
#include "photo_file/write_all.hpp"

namespace plumo {

namespace {

// Longest name of one folder entry (NAME_MAX) on the file systems Linux uses.
constexpr size_t max_name_bytes = 255;

struct PathParts {
  std::string folder;     // with its trailing '/', or empty for the current folder
  std::string base;       // the last component
  std::string extension;  // from the last '.' of the last component, or empty
};

PathParts split_path(const std::string& path) {
  PathParts parts;
  const size_t slash = path.rfind('/');
  parts.folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  parts.base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = parts.base.rfind('.');
  if (dot != std::string::npos) parts.extension = parts.base.substr(dot);
  return parts;
}

// Marked temporary beside the destination, as a mkstemps pattern whose suffix is the
// extension: the encoder and metadata tools read the extension from the name's end.
std::string temporary_pattern(const PathParts& parts) {
  static const std::string mark = ".plumo-XXXXXX";
  // The name must fit in one folder entry even when the output's name nearly fills one:
  // keep only as much of the output's name as leaves room for the rest.
  const size_t fixed_part = 1 + mark.size() + parts.extension.size();
  const size_t kept = fixed_part < max_name_bytes
                          ? std::min(parts.base.size(), max_name_bytes - fixed_part)
                          : 0;
  return parts.folder + "." + parts.base.substr(0, kept) + mark + parts.extension;
}

}  // namespace

WriteResult write_image_atomically(const std::string& path, const cv::Mat& image,
                                   const EncodedEdit& edit_encoded) {
  std::vector<unsigned char> encoded;
  // Room for what the encoders write (a little over the pixels' own bytes at most, for
  // incompressible ones), kept by the encoder, which only clears the buffer.
  const size_t pixel_bytes = image.total() * image.elemSize();
  reserve_in_large_pages(encoded, pixel_bytes + pixel_bytes / 64 + (size_t(64) << 10));
  // The encoder is chosen from the whole path, exactly as cv::imwrite chooses it.
  if (!cv::imencode(path, image, encoded)) return WriteResult::failed;
  if (edit_encoded) edit_encoded(encoded);

  std::string destination;
  if (!resolve_output_destination(path, destination)) return WriteResult::failed;
  const PathParts parts = split_path(destination);
  ExistingOutput existing;
  if (parts.base.empty() || !inspect_existing_output(destination, existing)) return WriteResult::failed;
  // Opened before anything is created: a folder that cannot be flushed after the rename must
  // not get the rename at all, so that a failure leaves the output path as it was.
  const int folder_fd = open_folder_for_new_file(parts.folder);
  if (folder_fd < 0) return WriteResult::failed;
  std::string temporary = temporary_pattern(parts);
  const int fd = create_registered_file(temporary, static_cast<int>(parts.extension.size()));
  if (fd < 0) {
    ::close(folder_fd);
    return WriteResult::failed;
  }

  bool ok = write_all(fd, encoded.data(), encoded.size());
  ok = ok && take_over_ownership(fd, existing);
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && rename_registered_file(temporary, destination);
  if (!ok) {
    remove_registered_file(temporary);
    ::close(folder_fd);
    return WriteResult::failed;
  }
  const bool synced = ::fsync(folder_fd) == 0;
  return (::close(folder_fd) == 0) && synced ? WriteResult::written : WriteResult::failed;
}

bool output_can_be_written(const std::string& path) {
  // An image of the final one's kind finds the encoder, or raises its error, exactly as the
  // final one will; an encoder that cannot take that kind (8-bit colour) refuses it as it
  // would refuse the final one. 64 x 64 pixels, as some encoders refuse tiny images (the JPEG
  // 2000 one everything under 32 x 32) that no photograph is.
  const cv::Mat probe_image(64, 64, CV_8UC3, cv::Scalar::all(128));
  std::vector<unsigned char> encoded;
  if (!cv::imencode(path, probe_image, encoded)) return false;

  std::string destination;
  if (!resolve_output_destination(path, destination)) return false;
  const PathParts parts = split_path(destination);
  ExistingOutput existing;
  if (parts.base.empty() || !inspect_existing_output(destination, existing)) return false;
  const int folder_fd = open_folder_for_new_file(parts.folder);
  if (folder_fd < 0) return false;
  ::close(folder_fd);
  std::string probe = temporary_pattern(parts);
  const int fd = create_registered_file(probe, static_cast<int>(parts.extension.size()));
  if (fd < 0) return false;
  ::close(fd);
  remove_registered_file(probe);
  return true;
}

}  // namespace plumo
