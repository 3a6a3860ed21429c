// SPDX-License-Identifier: Apache-2.0
#include "numerics/check.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plumo {

// Reports a failed check naming only the part of the file path after its last slash, and flushes
// standard error so the message appears before the abort.
void assertion_failed(const char* expression, const char* file, int line) {
  const char* slash = std::strrchr(file, '/');
  const char* name = slash ? slash + 1 : file;
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, name, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace plumo
