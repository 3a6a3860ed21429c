// SPDX-License-Identifier: Apache-2.0
#include "photo_file/run_failure.hpp"

namespace plumo {

// Strips every trailing line feed and carriage return, so "bad\r\n" becomes "bad".
std::string as_line(const char* text) {
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace plumo
