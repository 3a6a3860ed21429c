// SPDX-License-Identifier: Apache-2.0
#include "program/interrupt_cleanup.hpp"

#include <cerrno>
#include <csignal>

#include <pthread.h>
#include <unistd.h>

#include "photo_file/temporary_files.hpp"

namespace plumo {

namespace {

// Written once by install_interrupt_cleanup, before the thread starts and the handler is set.
sigset_t cleanup_signals;
pthread_t signal_thread;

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
    remove_registered_files_for_good();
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

}  // namespace plumo
