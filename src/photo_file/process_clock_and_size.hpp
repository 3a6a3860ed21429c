// SPDX-License-Identifier: Apache-2.0
// What the processes under limits measure of themselves: the address space in use, from which a
// limit is counted, and a monotonic clock for their deadlines.
#pragma once

#include <cstddef>

namespace plumo {

// The size of this process's address space now (/proc/self/statm), or 0 when unknown.
std::size_t address_space_in_use();

// Seconds on the monotonic clock.
double seconds_now();

}  // namespace plumo
