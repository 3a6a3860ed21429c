// SPDX-License-Identifier: Apache-2.0
#include "photo_file/process_clock_and_size.hpp"

#include <cstdio>

#include <time.h>
#include <unistd.h>

namespace plumo {

std::size_t address_space_in_use() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const bool read = std::fscanf(statm, "%lu", &pages) == 1;
  std::fclose(statm);
  // statm's first field counts the program's pages; 0 stands for a file that could not be read.
  return read ? pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

double seconds_now() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // CLOCK_MONOTONIC ignores changes to the wall clock, so the difference of two readings is
  // elapsed seconds.
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

}  // namespace plumo
