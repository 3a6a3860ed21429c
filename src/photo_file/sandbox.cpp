// SPDX-License-Identifier: Apache-2.0
#include "photo_file/sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "photo_file/process_clock_and_size.hpp"
#include "photo_file/write_all.hpp"

namespace plumo {

namespace {

[[noreturn]] void run_child(const std::function<std::string()>& work, const SandboxLimits& limits,
                            std::size_t address_space, int out) {
  // The run's interrupt signals end the child at once; it dies with its parent too.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU}) {
    std::signal(signal_number, SIG_DFL);
    sigaddset(&interrupts, signal_number);
  }
  sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);

  const rlim_t cpu = static_cast<rlim_t>(limits.cpu_seconds > 0 ? limits.cpu_seconds : 1);
  const rlimit cpu_limit = {cpu, cpu + 1};  // SIGXCPU at the soft limit, SIGKILL a second later
  const rlimit memory_limit = {address_space + limits.extra_address_space,
                               address_space + limits.extra_address_space};
  const rlimit no_core = {0, 0};
  if (::setrlimit(RLIMIT_CPU, &cpu_limit) != 0 || ::setrlimit(RLIMIT_AS, &memory_limit) != 0 ||
      ::setrlimit(RLIMIT_CORE, &no_core) != 0) {
    ::_exit(2);
  }
  try {
    const std::string result = work();
    // The length first, so that the parent can tell a whole result from a cut one.
    const uint64_t size = result.size();
    const bool sent = write_all(out, reinterpret_cast<const char*>(&size), sizeof size) &&
                      write_all(out, result.data(), result.size());
    ::_exit(sent ? 0 : 3);
  } catch (...) {
    ::_exit(4);
  }
}

// Reads the child's whole output until it closes the pipe, or until the deadline.
bool read_until_closed(int in, double deadline, std::size_t most, std::string& bytes) {
  char buffer[65536];
  for (;;) {
    const double left = deadline - seconds_now();
    if (left <= 0) return false;
    pollfd ready = {in, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left * 1000) + 1);
    if (polled < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (polled == 0) continue;
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return true;
    if (bytes.size() + static_cast<std::size_t>(got) > most) return false;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

SandboxLimits SandboxLimits::scaled_for(std::size_t bytes, int copies, bool with_time) const {
  constexpr std::size_t most_address_space = std::size_t(64) << 30;
  constexpr int most_cpu_seconds = 600;
  SandboxLimits scaled = *this;
  const std::size_t growth = bytes > most_address_space / static_cast<std::size_t>(copies)
                                 ? most_address_space
                                 : bytes * static_cast<std::size_t>(copies);
  scaled.extra_address_space = std::min(most_address_space, extra_address_space + growth);
  if (with_time) {
    // Exiv2 rewrites a TIFF at about 10 MB per second of processor time: twice that time.
    const std::size_t seconds = bytes / (std::size_t(4) << 20);
    scaled.cpu_seconds = static_cast<int>(std::min<std::size_t>(most_cpu_seconds, static_cast<std::size_t>(cpu_seconds) + seconds));
  }
  return scaled;
}

bool run_in_sandbox(const std::function<std::string()>& work, const SandboxLimits& limits,
                    std::string& result) {
  if (!limits.isolated) {
    try {
      result = work();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  const std::size_t address_space = address_space_in_use();
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return false;
  }
  if (child == 0) {
    ::close(pipe_ends[0]);
    run_child(work, limits, address_space, pipe_ends[1]);
  }
  ::close(pipe_ends[1]);

  // A child that sleeps or waits uses no processor time: the clock on the wall bounds it too.
  const int cpu_seconds = limits.cpu_seconds > 0 ? limits.cpu_seconds : 1;
  const double deadline = seconds_now() + 4.0 * cpu_seconds + 2.0;
  std::string bytes;
  const bool closed = read_until_closed(pipe_ends[0], deadline, limits.extra_address_space, bytes);
  ::close(pipe_ends[0]);
  if (!closed) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (!closed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  uint64_t size = 0;
  if (bytes.size() < sizeof size) return false;
  std::memcpy(&size, bytes.data(), sizeof size);
  if (size != bytes.size() - sizeof size) return false;
  result = bytes.substr(sizeof size);
  return true;
}

}  // namespace plumo
