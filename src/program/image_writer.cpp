#include "program/image_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "program/interrupt_cleanup.hpp"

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

bool write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The file that `path` names once symbolic links are followed, so that the new file replaces
// the link's target and the link stays, as a plain write through the link would leave it.
// A dangling link gives the path it points to; a chain that never ends is left as it is.
std::string follow_links(std::string path) {
  constexpr int max_links = 40;  // as the kernel's own limit (ELOOP)
  for (int followed = 0; followed < max_links; ++followed) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), &target[0], target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return path;
    target.resize(static_cast<size_t>(length));
    path = target[0] == '/' ? target : split_path(path).folder + target;
  }
  return path;
}

// Permissions for the new file: those of the file it replaces, or what a plain create gives.
mode_t permissions_for(const std::string& path) {
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    return existing.st_mode & 07777;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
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

// Makes a rename in `folder` durable: without this a power cut can lose the new entry.
bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return (::close(fd) == 0) && synced;
}

bool is_folder(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

WriteResult write_image_atomically(const std::string& path, const cv::Mat& image,
                                   const EncodedEdit& edit_encoded) {
  std::vector<unsigned char> encoded;
  // The encoder is chosen from the whole path, exactly as cv::imwrite chooses it.
  if (!cv::imencode(path, image, encoded)) return WriteResult::failed;
  if (edit_encoded) edit_encoded(encoded);

  const std::string destination = follow_links(path);
  const PathParts parts = split_path(destination);
  if (parts.base.empty()) return WriteResult::failed;
  std::string temporary = temporary_pattern(parts);
  const int fd = create_registered_file(temporary, static_cast<int>(parts.extension.size()));
  if (fd < 0) return WriteResult::failed;

  bool ok = write_all(fd, encoded.data(), encoded.size());
  ok = ok && ::fchmod(fd, permissions_for(destination)) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && rename_registered_file(temporary, destination);
  if (!ok) {
    remove_registered_file(temporary);
    return WriteResult::failed;
  }
  return sync_folder(parts.folder) ? WriteResult::written : WriteResult::failed;
}

bool output_can_be_written(const std::string& path) {
  // An image of the final one's kind finds the encoder, or raises its error, exactly as the
  // final one will; an encoder that cannot take that kind (8-bit colour) refuses it as it
  // would refuse the final one. 64 x 64 pixels, as some encoders refuse tiny images (the JPEG
  // 2000 one everything under 32 x 32) that no photograph is.
  const cv::Mat probe_image(64, 64, CV_8UC3, cv::Scalar::all(128));
  std::vector<unsigned char> encoded;
  if (!cv::imencode(path, probe_image, encoded)) return false;

  const std::string destination = follow_links(path);
  const PathParts parts = split_path(destination);
  if (parts.base.empty() || is_folder(destination)) return false;
  std::string probe = temporary_pattern(parts);
  const int fd = create_registered_file(probe, static_cast<int>(parts.extension.size()));
  if (fd < 0) return false;
  ::close(fd);
  remove_registered_file(probe);
  return true;
}

}  // namespace plumo
