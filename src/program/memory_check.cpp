// SPDX-License-Identifier: Apache-2.0
#include "program/memory_check.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include "photo_file/process_clock_and_size.hpp"

namespace plumo {

namespace {

constexpr std::uint64_t mib = std::uint64_t(1) << 20;

// MemAvailable of /proc/meminfo, in bytes; UINT64_MAX when unknown.
std::uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  return UINT64_MAX;
}

bool read_number(const std::string& path, std::uint64_t& value) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text) || text == "max") return false;
  std::istringstream parsed(text);
  return static_cast<bool>(parsed >> value);
}

// The least room memory.max leaves over memory.current in this process's cgroup (v2) and
// those above it; UINT64_MAX without a limit.
std::uint64_t cgroup_room() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroups, line)) {
    if (line.compare(0, 3, "0::") == 0) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') return UINT64_MAX;
  std::uint64_t room = UINT64_MAX;
  for (;;) {
    const std::string folder = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
    std::uint64_t most = 0, current = 0;
    if (read_number(folder + "/memory.max", most) && read_number(folder + "/memory.current", current)) {
      room = std::min(room, most > current ? most - current : 0);
    }
    if (path == "/" || path.empty()) break;
    path = path.substr(0, path.rfind('/'));
    if (path.empty()) path = "/";
  }
  return room;
}

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + mib / 2) / mib) + " MiB"; }

}  // namespace

// Measured (bench/memory.sh): a worker's scratch and the libraries come to a few hundred MB on
// 8 threads, and the images at the peak (the final image, the encoded file and its check's
// decode, the alpha) to about 12 bytes a pixel. Each worker thread's heap reserves 64 MiB of
// address space beyond what it touches.
ExpectedPeak expected_peak(std::uint64_t pixels, int threads) {
  const std::uint64_t workers = static_cast<std::uint64_t>(threads > 0 ? threads : 1);
  ExpectedPeak peak;
  peak.resident = 96 * mib + workers * 40 * mib + 12 * pixels;
  peak.address_space = peak.resident + workers * 64 * mib;
  return peak;
}

void memory_room(MemoryRoom& resident, MemoryRoom& address_space_room) {
  resident = MemoryRoom{};
  const std::uint64_t available = available_memory();
  if (available < resident.bytes) resident = MemoryRoom{available, "available memory"};
  const std::uint64_t cgroup = cgroup_room();
  if (cgroup < resident.bytes) resident = MemoryRoom{cgroup, "the cgroup's memory.max"};
  address_space_room = MemoryRoom{};
  rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t used = address_space_in_use();
    address_space_room = MemoryRoom{limit.rlim_cur > used ? limit.rlim_cur - used : 0, "the address-space limit"};
  }
}

std::string memory_shortfall(std::uint64_t width, std::uint64_t height, int threads) {
  const ExpectedPeak need = expected_peak(width * height, threads);
  MemoryRoom resident, address_space;
  memory_room(resident, address_space);
  std::uint64_t needed = 0;
  const MemoryRoom* short_of = nullptr;
  if (need.resident > resident.bytes) {
    needed = need.resident;
    short_of = &resident;
  }
  if (need.address_space > address_space.bytes &&
      (short_of == nullptr || address_space.bytes < short_of->bytes)) {
    needed = need.address_space;
    short_of = &address_space;
  }
  if (short_of == nullptr) return "";
  return "the photograph needs more memory than this process may use: about " + megabytes(needed) + " for " +
         std::to_string(width) + " x " + std::to_string(height) + " pixels, " + megabytes(short_of->bytes) +
         " left (" + short_of->bound + ")";
}

}  // namespace plumo
