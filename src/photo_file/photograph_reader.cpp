#include "photo_file/photograph_reader.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "photo_file/alpha_channel.hpp"
#include "photo_file/jpeg_check.hpp"

namespace plumo {

namespace {

[[noreturn]] void unreadable() { throw RunFailure("cannot read input!"); }

// The first bytes of the file, as many as the format's signatures need.
PhotoFormat format_of_open_file(int fd) {
  unsigned char bytes[132];
  size_t size = 0;
  while (size < sizeof bytes) {
    const ssize_t got = ::pread(fd, bytes + size, sizeof bytes - size, static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<size_t>(got);
  }
  return photo_format_of(bytes, size);
}

}  // namespace

PhotographFile PhotographFile::open(const std::string& path, const NoticeSink& notice) {
  // Non-blocking, so that a FIFO at the path cannot stall the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) unreadable();
  PhotographFile file(fd, path);
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) unreadable();

  file.format_ = format_of_open_file(fd);
  if (!photo_format_is_read(file.format_)) {
    notice(std::string("plumo: not a photograph format plumo reads: ") +
           (file.format_ == PhotoFormat::unknown ? "no known signature"
                                                 : photo_format_name(file.format_)));
    unreadable();
  }
  if (file.format_ == PhotoFormat::jpeg) {
    switch (check_jpeg_data(fd)) {
      case JpegData::complete: break;
      case JpegData::ends_early:
        notice("plumo: the photograph is damaged: its JPEG data ends early");
        unreadable();
      case JpegData::unreadable: unreadable();
    }
  }
  return file;
}

PhotographFile::PhotographFile(int fd, const std::string& path)
    : fd_(fd), path_(path), format_(PhotoFormat::unknown) {}

PhotographFile::PhotographFile(PhotographFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), format_(other.format_) {
  other.fd_ = -1;
}

PhotographFile::~PhotographFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The decoder opens the file by name; the descriptor's name under /proc reaches the very file
// held open, even when another has taken its path since. Without /proc, the path itself.
std::string PhotographFile::decoder_path() const {
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_);
  struct stat held, named;
  if (::fstat(fd_, &held) == 0 && ::stat(by_descriptor.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    return by_descriptor;
  }
  return path_;
}

cv::Mat PhotographFile::read_colour(const NoticeSink& notice) const {
  cv::Mat colour;
  try {
    colour = cv::imread(decoder_path(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception& error) {
    // A header beyond the decoder's size limit: as unreadable as a broken file.
    notice(as_line(error.what()));
  }
  if (colour.empty()) unreadable();
  return colour;
}

cv::Mat PhotographFile::read_alpha(const cv::Mat& colour) const {
  if (!file_may_hold_alpha(fd_, format_)) return cv::Mat();
  return read_alpha_channel(decoder_path(), format_, colour);
}

}  // namespace plumo
