// SPDX-License-Identifier: Apache-2.0
#include "photo_file/temporary_files.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

namespace plumo {

// One entry of the registry, a list with no bound on its length. Everything here is trivially
// destructible, so the signal thread can still walk it while the process runs its exit
// handlers.
struct RegisteredFile {
  RegisteredFile* next;
  int folder;  // the registry's own descriptor of the file's folder
  char name[NAME_MAX + 1];
};

namespace {

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
RegisteredFile* registered_files = nullptr;

class RegistryLock {
 public:
  RegistryLock() { pthread_mutex_lock(&registry_lock); }
  ~RegistryLock() { pthread_mutex_unlock(&registry_lock); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

// With the registry lock held: takes `file` out of the list and frees it.
void unregister(RegisteredFile* file) {
  for (RegisteredFile** link = &registered_files; *link != nullptr; link = &(*link)->next) {
    if (*link == file) {
      *link = file->next;
      break;
    }
  }
  ::close(file->folder);
  delete file;
}

// Six fresh letters and digits over the X's at `at`: from the kernel's random source, or
// where it cannot give them, from the clock and a counter (a name already taken is only
// tried again).
void fill_fresh_letters(char* at) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    static unsigned counter = 0;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mixed = static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                               (static_cast<unsigned long long>(::getpid()) << 32) ^ ++counter;
    for (unsigned char& byte : random) {
      byte = static_cast<unsigned char>(mixed);
      mixed = mixed * 6364136223846793005ull + 1442695040888963407ull;
      mixed ^= mixed >> 29;
    }
  }
  for (size_t i = 0; i < sizeof random; ++i) at[i] = letters[random[i] % (sizeof letters - 1)];
}

}  // namespace

int TemporaryFile::create(int folder, const std::string& pattern, std::size_t suffix_length, mode_t mode) {
  remove();
  constexpr size_t fresh = 6;
  if (pattern.size() > NAME_MAX || pattern.find('/') != std::string::npos ||
      pattern.size() < fresh + suffix_length ||
      pattern.compare(pattern.size() - suffix_length - fresh, fresh, "XXXXXX") != 0) {
    errno = pattern.size() > NAME_MAX ? ENAMETOOLONG : EINVAL;
    return -1;
  }
  RegisteredFile* file = new (std::nothrow) RegisteredFile();
  if (file == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  file->folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (file->folder < 0) {
    const int error = errno;
    delete file;
    errno = error;
    return -1;
  }
  std::memcpy(file->name, pattern.c_str(), pattern.size() + 1);
  char* const letters = file->name + pattern.size() - suffix_length - fresh;

  RegistryLock lock;
  constexpr int attempts = 100;
  int fd = -1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    fill_fresh_letters(letters);
    fd = ::openat(file->folder, file->name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const int error = errno;
    ::close(file->folder);
    delete file;
    errno = error;
    return -1;
  }
  file->next = registered_files;
  registered_files = file;
  registration_ = file;
  name_ = file->name;
  return fd;
}

bool TemporaryFile::rename_onto(const std::string& destination) {
  if (registration_ == nullptr) {
    errno = ENOENT;
    return false;
  }
  RegistryLock lock;
  if (::renameat(registration_->folder, registration_->name, registration_->folder, destination.c_str()) != 0) {
    return false;
  }
  unregister(registration_);
  registration_ = nullptr;
  return true;
}

void TemporaryFile::remove() {
  if (registration_ == nullptr) return;
  RegistryLock lock;
  ::unlinkat(registration_->folder, registration_->name, 0);
  unregister(registration_);
  registration_ = nullptr;
}

void remove_registered_files_for_good() {
  // The lock is never released: no file is created or renamed from here on, and a rename
  // already done has unregistered its file, so only files of this process that are not
  // outputs are removed.
  pthread_mutex_lock(&registry_lock);
  for (const RegisteredFile* file = registered_files; file != nullptr; file = file->next) {
    ::unlinkat(file->folder, file->name, 0);
  }
}

}  // namespace plumo
