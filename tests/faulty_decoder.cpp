// SPDX-License-Identifier: Apache-2.0
// A decoding program that fails as PLUMO_TEST_DECODER_FAULT says (abort, segv, loop, sleep, or swap: another file put at the photograph's path before it decodes), for
// the tests of what a run does when its decoder crashes or never ends.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "photo_file/decoder_service.hpp"

int main(int argc, char** argv) {
  const char* fault = std::getenv("PLUMO_TEST_DECODER_FAULT");
  const std::string how = fault != nullptr ? fault : "";
  if (how.empty() || how == "swap") {
    if (how == "swap") {
      // Takes the photograph's path away before it decodes, then decodes as the real one does.
      if (std::rename(std::getenv("PLUMO_TEST_SWAP_WITH"), std::getenv("PLUMO_TEST_SWAP_PATH")) != 0) return 98;
    }
    return plumo::serve_decoding(argc, argv);
  }
  // A decoder gone wrong once its limits are set, as the real one sets them.
  bool with_alpha = false;
  std::uint64_t max_pixels = 0;
  if (!plumo::take_decoder_limits(argc, argv, with_alpha, max_pixels)) return 97;
  if (how == "abort") std::abort();
  if (how == "segv") std::raise(SIGSEGV);
  if (how == "sleep") {
    for (;;) ::pause();
  }
  if (how == "loop") {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  return 99;
}
