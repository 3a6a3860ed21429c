// SPDX-License-Identifier: Apache-2.0
// Precondition checks that stay active in every build type.
#pragma once

namespace plumo {

// Prints "Assertion failed: <expression>, file <file>, line <line>" to standard error and aborts.
[[noreturn]] void assertion_failed(const char* expression, const char* file, int line);

}  // namespace plumo

#define PLUMO_ASSERT(expression) \
  ((expression) ? static_cast<void>(0) : ::plumo::assertion_failed(#expression, __FILE__, __LINE__))
