// SPDX-License-Identifier: Apache-2.0
// Whether the run of a photograph fits in the memory this process may use, decided from its
// size before its pixels are decoded, so that a run too large is refused with the figures
// instead of being killed halfway.
#pragma once

#include <cstdint>
#include <string>

namespace plumo {

// What a run of a `pixels`-pixel photograph is expected to take at its peak, on `threads`
// worker threads: the decoded photograph, the working and result images, the encoded output
// and its check, and each worker's scratch.
struct ExpectedPeak {
  std::uint64_t resident = 0;       // memory touched
  std::uint64_t address_space = 0;  // address space reserved, which is more (a thread's heap)
};
ExpectedPeak expected_peak(std::uint64_t pixels, int threads);

// What this process may still take, and the bound that says so.
struct MemoryRoom {
  std::uint64_t bytes = UINT64_MAX;
  std::string bound;  // "available memory", "the address-space limit", "the cgroup's memory.max"
};

// The room the bounds leave: the least of the system's available memory and the cgroup's
// memory.max for what is touched, RLIMIT_AS for what is reserved; UINT64_MAX where none holds.
void memory_room(MemoryRoom& resident, MemoryRoom& address_space);

// Empty when the run fits; else the reason line's text, with the figures.
std::string memory_shortfall(std::uint64_t width, std::uint64_t height, int threads);

}  // namespace plumo
