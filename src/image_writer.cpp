#include "image_writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

namespace plumo {

namespace {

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

}  // namespace

WriteResult write_image_atomically(const std::string& path, const cv::Mat& image) {
  std::vector<unsigned char> encoded;
  // The encoder is chosen from the whole path, exactly as cv::imwrite chooses it.
  if (!cv::imencode(path, image, encoded)) return WriteResult::failed;

  const PathParts parts = split_path(path);
  if (parts.base.empty()) return WriteResult::failed;
  std::string temporary = parts.folder + "." + parts.base + "-XXXXXX" + parts.extension;
  const int fd = ::mkstemps(&temporary[0], static_cast<int>(parts.extension.size()));
  if (fd < 0) return WriteResult::failed;

  bool ok = write_all(fd, encoded.data(), encoded.size());
  ok = ok && ::fchmod(fd, permissions_for(path)) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return WriteResult::failed;
  }
  return WriteResult::written;
}

}  // namespace plumo
