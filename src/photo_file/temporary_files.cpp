#include "photo_file/temporary_files.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

namespace plumo {

namespace {

// The registry of files to remove. Everything here is trivially destructible, so the signal
// thread can still use it while the process runs its exit handlers.
struct RegisteredFile {
  bool used;
  char path[PATH_MAX];
};

// A run holds one temporary at a time (the early check's, then the write's); the spare
// entries serve callers that write several images side by side.
constexpr int max_registered_files = 8;

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
RegisteredFile registered_files[max_registered_files];

class RegistryLock {
 public:
  RegistryLock() { pthread_mutex_lock(&registry_lock); }
  ~RegistryLock() { pthread_mutex_unlock(&registry_lock); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

// With the registry lock held.
RegisteredFile* find_registered(const std::string& path) {
  for (RegisteredFile& file : registered_files) {
    if (file.used && path == file.path) return &file;
  }
  return nullptr;
}

}  // namespace

int create_registered_file(std::string& pattern, int suffix_length) {
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  RegistryLock lock;
  RegisteredFile* free_entry = nullptr;
  for (RegisteredFile& file : registered_files) {
    if (!file.used) {
      free_entry = &file;
      break;
    }
  }
  if (free_entry == nullptr) {
    errno = EMFILE;
    return -1;
  }
  const int fd = ::mkostemps(&pattern[0], suffix_length, O_CLOEXEC);
  if (fd < 0) return -1;
  std::memcpy(free_entry->path, pattern.c_str(), pattern.size() + 1);
  free_entry->used = true;
  return fd;
}

bool rename_registered_file(const std::string& path, const std::string& destination) {
  RegistryLock lock;
  if (::rename(path.c_str(), destination.c_str()) != 0) return false;
  if (RegisteredFile* file = find_registered(path)) file->used = false;
  return true;
}

void remove_registered_file(const std::string& path) {
  RegistryLock lock;
  RegisteredFile* file = find_registered(path);
  if (file == nullptr) return;  // not created here: somebody else's
  ::unlink(file->path);
  file->used = false;
}

void remove_registered_files_for_good() {
  // The lock is never released: no file is created or renamed from here on, and a rename
  // already done has unregistered its file, so only files of this run that are not the
  // output are removed.
  pthread_mutex_lock(&registry_lock);
  for (RegisteredFile& file : registered_files) {
    if (file.used) ::unlink(file.path);
  }
}

}  // namespace plumo
