// SPDX-License-Identifier: Apache-2.0
#include "photo_file/private_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace plumo {

PrivateFolder::PrivateFolder() {
  const char* base = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so base_ is never empty and back()
  // below is safe.
  base_ = base != nullptr && base[0] == '/' ? base : "/tmp";
  std::string pattern = base_;
  if (pattern.back() != '/') pattern += '/';
  pattern += "plumo-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700; on failure path_
  // stays empty, so made() is false and the destructor does nothing.
  if (::mkdtemp(name.data()) == nullptr) {
    error_ = errno;
    return;
  }
  path_ = name.data();
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  // Only this process's user can write in the folder: its entries are the codec's.
  const int folder = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder >= 0) {
    // The dup gives fdopendir a descriptor of its own, which closedir closes, leaving `folder`
    // open for unlinkat.
    if (DIR* entries = ::fdopendir(::dup(folder))) {
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          names.emplace_back(entry->d_name);
        }
      }
      ::closedir(entries);
      // Names are gathered before any is removed, so the folder is not changed while being read.
      for (const std::string& entry : names) {
        // A subfolder is removed only when it is empty.
        if (::unlinkat(folder, entry.c_str(), 0) != 0 && errno == EISDIR) {
          ::unlinkat(folder, entry.c_str(), AT_REMOVEDIR);
        }
      }
    }
    ::close(folder);
  }
  ::rmdir(path_.c_str());
}

}  // namespace plumo
