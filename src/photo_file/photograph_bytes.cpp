// SPDX-License-Identifier: Apache-2.0
#include "photo_file/photograph_bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "photo_file/write_all.hpp"

namespace plumo {

namespace {

// Copies `count` bytes of `from` (at its offset 0) to the end of `to`; returns how many were
// copied, fewer when the file was shorter by then.
std::uint64_t copy_into(int from, int to, std::uint64_t count) {
  // Returns fewer than `count` bytes when a sendfile error other than the fallback case occurs, or
  // when sendfile returns 0 because the file got shorter; the caller then takes the copy as short.
  std::uint64_t copied = 0;
  off_t offset = 0;
  while (copied < count) {
    // Each sendfile call moves at most 1 << 30 bytes, so a file of 3 × 2^30 bytes takes three
    // calls; `offset` is advanced by sendfile itself.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count - copied, 1u << 30));
    const ssize_t sent = ::sendfile(to, from, &offset, step);
    if (sent < 0 && errno == EINTR) continue;
    // Only an EINVAL or ENOSYS on the very first call hands the copy to the pread loop: nothing
    // has been written to `to` yet, so both paths start from offset 0.
    if (sent < 0 && (errno == EINVAL || errno == ENOSYS) && copied == 0) break;  // by read below
    if (sent <= 0) return copied;
    copied += static_cast<std::uint64_t>(sent);
  }
  if (copied == count) return copied;
  char buffer[1 << 16];
  while (copied < count) {
    // pread at `copied` reads the same bytes sendfile would have, without moving the file's own
    // offset.
    const ssize_t got = ::pread(from, buffer, sizeof buffer, static_cast<off_t>(copied));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // A file grown since fstat may give more than is still wanted; only count - copied bytes are
    // kept, so the copy never passes the size fstat gave.
    const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(got, count - copied));
    if (!write_all(to, buffer, used)) break;
    copied += used;
  }
  return copied;
}

}  // namespace

PhotographBytes PhotographBytes::read(const std::string& path, std::uint64_t most_bytes) {
  PhotographBytes bytes;
  // Non-blocking, so that a FIFO at the path cannot stall the open; it is refused below.
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // Each early return with no outcome set leaves outcome_ at its default, unreadable.
  if (file < 0) return bytes;
  struct stat status;
  // fstat on the opened descriptor, not stat on the path, so the checks describe the file actually
  // opened; a FIFO, directory or device is refused here.
  if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(file);
    return bytes;
  }
  bytes.file_size_ = static_cast<std::uint64_t>(status.st_size);
  // The limit is checked against fstat's size before anything is copied, so an oversized file
  // costs no memory.
  if (bytes.file_size_ > most_bytes) {
    ::close(file);
    bytes.outcome_ = Outcome::too_large;
    return bytes;
  }
  // MFD_ALLOW_SEALING is what lets F_ADD_SEALS below succeed.
  bytes.fd_ = ::memfd_create("plumo-photograph", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // When memfd_create fails, copied is 0: a non-empty file then goes to read_beside_limit, an
  // empty one to the read outcome with no descriptor.
  std::uint64_t copied = bytes.fd_ >= 0 ? copy_into(file, bytes.fd_, bytes.file_size_) : 0;
  if (copied < bytes.file_size_) {
    // A memory file counts against the file-size limit (ulimit -f): below the file's size the
    // bytes are read into this process's memory, and the decoder reads the file held open.
    if (bytes.fd_ >= 0) ::close(bytes.fd_);
    bytes.fd_ = -1;
    // read_beside_limit takes `file` over and keeps it open as the shared descriptor.
    return read_beside_limit(file, bytes);
  }
  ::close(file);
  // copied equals file_size_ here, so 0 means fstat gave 0 bytes; mmap refuses a length of 0.
  if (copied == 0) {
    // An empty file is no photograph; the format check says so.
    bytes.outcome_ = Outcome::read;
    return bytes;
  }
  // A failed seal leaves the outcome unreadable: release() closes the memory file.
  if (::fcntl(bytes.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    bytes.release();
    return bytes;
  }
  // data_ points into this shared read-only map; release() unmaps size_ bytes, as mapped_size_
  // stays 0 on this path.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(copied), PROT_READ, MAP_SHARED, bytes.fd_, 0);
  if (mapped == MAP_FAILED) {
    bytes.release();
    return bytes;
  }
  bytes.data_ = static_cast<const unsigned char*>(mapped);
  bytes.size_ = static_cast<std::size_t>(copied);
  bytes.outcome_ = Outcome::read;
  return bytes;
}

PhotographBytes PhotographBytes::copy_of(const unsigned char* data, std::size_t size) {
  PhotographBytes bytes;
  bytes.file_size_ = size;
  bytes.fd_ = ::memfd_create("plumo-photograph", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (bytes.fd_ < 0 || !write_all(bytes.fd_, data, size)) {
    bytes.release();
    return bytes;
  }
  bytes.outcome_ = Outcome::read;
  // An empty input keeps the memory file open but maps nothing, since mmap refuses a length of 0.
  if (size == 0) return bytes;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, bytes.fd_, 0);
  // Either failure undoes both: the map is unmapped here by hand because data_ is still null, and
  // the outcome set to read above is taken back.
  if (::fcntl(bytes.fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 || mapped == MAP_FAILED) {
    if (mapped != MAP_FAILED) ::munmap(mapped, size);
    bytes.release();
    bytes.outcome_ = Outcome::unreadable;
    return bytes;
  }
  bytes.data_ = static_cast<const unsigned char*>(mapped);
  bytes.size_ = size;
  return bytes;
}

PhotographBytes PhotographBytes::read_beside_limit(int file, PhotographBytes& bytes) {
  const std::size_t size = static_cast<std::size_t>(bytes.file_size_);
  // Private anonymous memory of the whole fstat size, backed by no file.
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    ::close(file);
    // On a failed map the file is closed and the outcome stays unreadable.
    return std::move(bytes);
  }
  std::size_t got = 0;
  while (got < size) {
    const ssize_t read = ::pread(file, static_cast<char*>(memory) + got, size - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    // A read error or an early end stops the loop: size_ then holds only what was read, while
    // mapped_size_ keeps the full length for munmap.
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  // The photograph's own file becomes the shared descriptor for the decoding process.
  bytes.fd_ = file;
  bytes.data_ = static_cast<const unsigned char*>(memory);
  bytes.size_ = got;
  bytes.mapped_size_ = size;
  bytes.outcome_ = Outcome::read;
  return std::move(bytes);
}

// Move assignment starts from the default members (fd_ -1, data_ null), so its release() frees
// nothing.
PhotographBytes::PhotographBytes(PhotographBytes&& other) noexcept { *this = std::move(other); }

PhotographBytes& PhotographBytes::operator=(PhotographBytes&& other) noexcept {
  if (this != &other) {
    release();
    outcome_ = other.outcome_;
    file_size_ = other.file_size_;
    // std::exchange leaves `other` with no descriptor and no map, so its destructor frees nothing;
    // outcome_ and file_size_ are plain copies.
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
  }
  return *this;
}

PhotographBytes::~PhotographBytes() { release(); }

void PhotographBytes::release() {
  // mapped_size_ is non-zero only after read_beside_limit, whose map may be longer than the bytes
  // read.
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), mapped_size_ != 0 ? mapped_size_ : size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  size_ = 0;
  mapped_size_ = 0;
  fd_ = -1;
}

}  // namespace plumo
