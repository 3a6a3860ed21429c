#include "program/interrupt_cleanup.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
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

// Written once by install_interrupt_cleanup, before the thread starts and the handler is set.
sigset_t cleanup_signals;
pthread_t signal_thread;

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

// Threads that libraries start before main (OpenBLAS starts its pool while loading) do not
// block the signals, so one may receive them: it only passes the signal on to the signal
// thread, which has them blocked and takes it in sigwait. pthread_kill is async-signal-safe.
extern "C" void pass_to_signal_thread(int signal_number) {
  const int saved_errno = errno;
  pthread_kill(signal_thread, signal_number);
  errno = saved_errno;
}

// The signal thread: an ordinary thread, so it may lock.
void* wait_for_signals(void*) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&cleanup_signals, &signal_number) != 0) continue;
    // The lock is never released: no file is created or renamed from here on, and a rename
    // already done has unregistered its file, so only files of this run that are not the
    // output are removed.
    pthread_mutex_lock(&registry_lock);
    for (RegisteredFile& file : registered_files) {
      if (file.used) ::unlink(file.path);
    }
    std::signal(signal_number, SIG_DFL);
    sigset_t only_this;
    sigemptyset(&only_this);
    sigaddset(&only_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
    std::raise(signal_number);
    _exit(128 + signal_number);  // not reached: the default action of all three ends the process
  }
}

}  // namespace

void install_interrupt_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;

  // Past a file-size limit (ulimit -f) a write then fails with EFBIG, and the write's own
  // failure path removes the temporary; the signal's default action would leave it behind.
  std::signal(SIGXFSZ, SIG_IGN);

  sigemptyset(&cleanup_signals);
  int handled = 0;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&cleanup_signals, signal_number);
    ++handled;
  }
  if (handled == 0) return;

  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &cleanup_signals, &previous);
  if (pthread_create(&signal_thread, nullptr, wait_for_signals, nullptr) != 0) {
    // Without the thread the signals must still end the run, if without cleanup.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  pthread_detach(signal_thread);

  struct sigaction forward = {};
  forward.sa_handler = pass_to_signal_thread;
  forward.sa_flags = SA_RESTART;
  sigfillset(&forward.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&cleanup_signals, signal_number)) sigaction(signal_number, &forward, nullptr);
  }
}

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

}  // namespace plumo
