#include "photo_file/output_path.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plumo {

namespace {

// The folder part of `path` with its trailing '/', or "" for the current folder.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

const char* folder_name(const std::string& folder) { return folder.empty() ? "." : folder.c_str(); }

// The kernel's rule for following a link (fs.protected_symlinks): in a sticky folder that
// everyone may write to, only a link owned by the follower or by the folder's owner.
bool may_follow(const struct stat& link, const std::string& folder) {
  struct stat holder;
  if (::stat(folder_name(folder), &holder) != 0) return false;
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == holder.st_uid;
}

constexpr unsigned unchangeable_flags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// True when the open file or folder is marked immutable or append-only. A file system that
// keeps no such flags marks nothing.
bool marked_unchangeable(int fd) {
  int flags = 0;  // the kernel reads and writes an int, whatever the request's declared type
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (static_cast<unsigned>(flags) & unchangeable_flags) != 0;
}

// The same for a regular file at `path`, which may be unreadable to this user: statx tells the
// flags without opening it where the file system reports them, else the file is opened (never
// blocking, never through a link) and asked.
bool file_marked_unchangeable(const std::string& path, const struct stat& seen) {
  struct statx extended;
  constexpr unsigned long long wanted = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &extended) == 0 &&
      (extended.stx_attributes_mask & wanted) == wanted) {
    return (extended.stx_attributes & wanted) != 0;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;  // unreadable: the rename itself fails on a marked file
  struct stat opened;
  const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
  const bool marked = same && marked_unchangeable(fd);
  ::close(fd);
  return marked;
}

}  // namespace

bool resolve_output_destination(const std::string& path, std::string& destination) {
  constexpr int max_links = 40;  // as the kernel's own limit (ELOOP)
  std::string current = path;
  for (int followed = 0; followed < max_links; ++followed) {
    struct stat status;
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
    const std::string folder = folder_of(current);
    if (!may_follow(status, folder)) return false;
    std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(current.c_str(), &target[0], target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) break;
    target.resize(static_cast<size_t>(length));
    current = target[0] == '/' ? target : folder + target;
  }
  destination = current;
  return true;
}

bool inspect_existing_output(const std::string& destination, ExistingOutput& existing) {
  existing = ExistingOutput();
  struct stat status;
  // Nothing there, or a path that cannot be looked at: the write finds out for itself.
  if (::lstat(destination.c_str(), &status) != 0) return true;
  if (!S_ISREG(status.st_mode)) return false;
  if (file_marked_unchangeable(destination, status)) return false;
  existing.exists = true;
  existing.owner = status.st_uid;
  existing.group = status.st_gid;
  existing.permissions = status.st_mode & 07777;
  return true;
}

int open_folder_for_new_file(const std::string& folder) {
  const int fd = ::open(folder_name(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !marked_unchangeable(fd)) return fd;
  ::close(fd);
  errno = EPERM;
  return -1;
}

bool take_over_ownership(int fd, const ExistingOutput& existing) {
  if (!existing.exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return ::fchmod(fd, 0666 & ~mask) == 0;
  }
  // Another owner needs the privilege to give files away; a group of one's own does not.
  if (::fchown(fd, existing.owner, existing.group) != 0) {
    if (::fchown(fd, static_cast<uid_t>(-1), existing.group) != 0) errno = 0;
  }
  // After the owner: a change of owner clears the set-user and set-group bits.
  return ::fchmod(fd, existing.permissions) == 0;
}

}  // namespace plumo
