// SPDX-License-Identifier: Apache-2.0
// Writing a whole buffer to a descriptor, across short writes and interrupted calls. Only
// write(2) is called, so a forked child may use it too.
#pragma once

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace plumo {

// True when all `size` bytes were written; false on the first error other than EINTR.
inline bool write_all(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace plumo
