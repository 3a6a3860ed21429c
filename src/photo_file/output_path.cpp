// SPDX-License-Identifier: Apache-2.0
#include "photo_file/output_path.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plumo {

namespace {

constexpr int max_links = 40;  // as the kernel's own limit (ELOOP)

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Puts the names of `path` (between its slashes, without the empty ones and ".") in front of
// `pending`, in their order.
void push_names_front(std::deque<std::string>& pending, const std::string& path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path.compare(start, end - start, ".") != 0) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

// The kernel's rule for following a link (fs.protected_symlinks): in a sticky folder that
// everyone may write to, only a link owned by the follower or by the folder's owner.
bool may_follow(int folder, const struct stat& link) {
  struct stat holder;
  if (::fstat(folder, &holder) != 0) return false;
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == holder.st_uid;
}

// A walk through the folders: the folder reached (opened O_PATH, so that only search
// permission is needed on the way) and the links followed so far.
struct Walk {
  Descriptor at;
  int links = 0;
};

// Takes the link open at `link` (O_PATH | O_NOFOLLOW, so that its owner and its target are
// the same link's), met in the folder `walk.at`: its target in `target`, and the walk moved to
// the root for an absolute one. False when the rule forbids it or too many links were followed.
bool follow_link(Walk& walk, int link, const struct stat& seen, std::string& target) {
  if (++walk.links > max_links) {
    errno = ELOOP;
    return false;
  }
  if (!may_follow(walk.at.get(), seen)) {
    errno = EACCES;
    return false;
  }
  target.assign(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link, "", &target[0], target.size());
  if (length < 0) return false;
  if (length == 0 || static_cast<size_t>(length) >= target.size()) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return false;
  }
  target.resize(static_cast<size_t>(length));
  if (target[0] == '/') {
    walk.at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (walk.at.get() < 0) return false;
  }
  return true;
}

// Walks from `walk.at` through the folders named in `pending`, following the links that
// may be followed. Each name is opened without following anything: a name swapped for a
// link after it was looked at is never passed through.
bool walk_folders(Walk& walk, std::deque<std::string> pending) {
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    Descriptor next(::openat(walk.at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (next.get() < 0 || ::fstat(next.get(), &status) != 0) return false;
    if (S_ISDIR(status.st_mode)) {
      walk.at = std::move(next);
      continue;
    }
    if (!S_ISLNK(status.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    std::string target;
    if (!follow_link(walk, next.get(), status, target)) return false;
    push_names_front(pending, target);
  }
  return true;
}

constexpr unsigned unchangeable_flags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// True when the open file or folder is marked immutable or append-only. A file system that
// keeps no such flags marks nothing.
bool marked_unchangeable(int fd) {
  int flags = 0;  // the kernel reads and writes an int, whatever the request's declared type
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (static_cast<unsigned>(flags) & unchangeable_flags) != 0;
}

// The same for the regular file `name` in `folder`, which may be unreadable to this user:
// statx tells the flags without opening it where the file system reports them, else the file
// is opened (never blocking, never through a link) and asked.
bool file_marked_unchangeable(int folder, const std::string& name, const struct stat& seen) {
  struct statx extended;
  constexpr unsigned long long wanted = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, 0, &extended) == 0 &&
      (extended.stx_attributes_mask & wanted) == wanted) {
    return (extended.stx_attributes & wanted) != 0;
  }
  const Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return false;  // unreadable: the rename itself fails on a marked file
  struct stat opened;
  const bool same = ::fstat(file.get(), &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
  return same && marked_unchangeable(file.get());
}

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string output_extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < name_start || dot + 1 == path.size()) return std::string();
  for (size_t i = dot + 1; i < path.size(); ++i) {
    if (!is_ascii_letter_or_digit(path[i])) return std::string();
  }
  return path.substr(dot);
}

PhotoFormat output_format_of(const std::string& path) {
  struct Named {
    const char* extension;
    PhotoFormat format;
  };
  // The extensions of the image codecs' encoders.
  static const Named encoders[] = {
      {"jpg", PhotoFormat::jpeg},  {"jpeg", PhotoFormat::jpeg},     {"jpe", PhotoFormat::jpeg},
      {"png", PhotoFormat::png},   {"tif", PhotoFormat::tiff},      {"tiff", PhotoFormat::tiff},
      {"webp", PhotoFormat::webp}, {"bmp", PhotoFormat::bmp},       {"dib", PhotoFormat::bmp},
      {"pbm", PhotoFormat::pnm},   {"pgm", PhotoFormat::pnm},       {"ppm", PhotoFormat::pnm},
      {"pxm", PhotoFormat::pnm},   {"pnm", PhotoFormat::pnm},       {"pam", PhotoFormat::pnm},
      {"pfm", PhotoFormat::pnm},   {"jp2", PhotoFormat::jpeg2000},  {"exr", PhotoFormat::openexr},
      {"hdr", PhotoFormat::radiance_hdr}, {"pic", PhotoFormat::radiance_hdr},
      {"sr", PhotoFormat::sun_raster},    {"ras", PhotoFormat::sun_raster}};
  std::string extension = output_extension(path);
  if (extension.empty()) return PhotoFormat::unknown;
  extension.erase(0, 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Named& named : encoders) {
    if (extension == named.extension) return named.format;
  }
  return PhotoFormat::unknown;
}

OutputDestination::~OutputDestination() { close(); }

bool OutputDestination::close() {
  name_.clear();
  if (folder_ < 0) return true;
  const int fd = folder_;
  folder_ = -1;
  return ::close(fd) == 0;
}

bool OutputDestination::resolve(const std::string& path) {
  close();
  if (path.empty() || path.find('\0') != std::string::npos) {
    errno = ENOENT;
    return false;
  }
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  Walk walk;
  walk.at.reset(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (walk.at.get() < 0) return false;
  std::string rest = path;
  for (;;) {
    const size_t slash = rest.rfind('/');
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      errno = EISDIR;
      return false;
    }
    std::deque<std::string> folders;
    if (slash != std::string::npos) push_names_front(folders, rest.substr(0, slash));
    if (!walk_folders(walk, std::move(folders))) return false;
    const Descriptor last(::openat(walk.at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (last.get() < 0 && errno != ENOENT) return false;  // nothing there is fine: a new file
    if (last.get() >= 0 && ::fstat(last.get(), &status) != 0) return false;
    if (last.get() < 0 || !S_ISLNK(status.st_mode)) {
      name_ = std::move(name);
      break;
    }
    // The link's target, from the link's folder or from the root.
    if (!follow_link(walk, last.get(), status, rest)) return false;
  }
  // Opened for reading, as the flush after the rename needs: a folder that cannot be flushed
  // must not get the rename at all, so that a failure leaves the output path as it was.
  folder_ = ::openat(walk.at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ >= 0 && !marked_unchangeable(folder_)) return true;
  const int error = folder_ >= 0 ? EPERM : errno;
  close();
  errno = error;
  return false;
}

bool inspect_existing_output(const OutputDestination& destination, ExistingOutput& existing) {
  existing = ExistingOutput();
  struct stat status;
  // Nothing there, or a name that cannot be looked at: the write finds out for itself.
  if (::fstatat(destination.folder(), destination.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISREG(status.st_mode)) return false;
  if (file_marked_unchangeable(destination.folder(), destination.name(), status)) return false;
  existing.exists = true;
  existing.owner = status.st_uid;
  existing.group = status.st_gid;
  existing.permissions = status.st_mode & 07777;
  return true;
}

mode_t creation_mode(const ExistingOutput& existing) { return existing.exists ? 0600 : 0666; }

bool take_over_ownership(int fd, const ExistingOutput& existing) {
  if (!existing.exists) return true;
  // Another owner needs the privilege to give files away; a group of one's own does not.
  if (::fchown(fd, existing.owner, existing.group) != 0) {
    if (::fchown(fd, static_cast<uid_t>(-1), existing.group) != 0) errno = 0;
  }
  // After the owner: a change of owner clears the set-user and set-group bits.
  return ::fchmod(fd, existing.permissions) == 0;
}

}  // namespace plumo
