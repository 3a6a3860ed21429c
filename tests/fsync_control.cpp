// SPDX-License-Identifier: Apache-2.0
// Linked with -Wl,--wrap=fsync into the program as built from src/main.cpp, and into tests of
// the write, so that a test can stop the write at an exact moment, slow it or make the
// folder's flush fail:
//   PLUMO_TEST_HOLD_FILE_FSYNC=<note>    before flushing the temporary file (nothing renamed yet)
//   PLUMO_TEST_HOLD_FOLDER_FSYNC=<note>  before flushing the folder (the output is in place)
//   PLUMO_TEST_FAIL_FOLDER_FSYNC=1       the folder's flush fails with EIO
//   PLUMO_TEST_SLOW_FILE_FSYNC_MS=<ms>   each flush of a file first waits that long (slow storage)
// A held run creates the file <note> and waits there until a signal ends it.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int __real_fsync(int fd);

extern "C" int __wrap_fsync(int fd) {
  struct stat status;
  const bool folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  const char* note = std::getenv(folder ? "PLUMO_TEST_HOLD_FOLDER_FSYNC" : "PLUMO_TEST_HOLD_FILE_FSYNC");
  if (note != nullptr) {
    const int note_fd = ::open(note, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (note_fd >= 0) ::close(note_fd);
    for (;;) ::pause();  // the cleanup signals are blocked here; their own thread ends the run
  }
  if (!folder) {
    if (const char* slow = std::getenv("PLUMO_TEST_SLOW_FILE_FSYNC_MS")) {
      const long ms = std::atol(slow);
      const struct timespec wait = {ms / 1000, (ms % 1000) * 1000000};
      ::nanosleep(&wait, nullptr);
    }
  }
  if (folder && std::getenv("PLUMO_TEST_FAIL_FOLDER_FSYNC") != nullptr) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}
