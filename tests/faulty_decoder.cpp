// SPDX-License-Identifier: Apache-2.0
// A decoding program that fails as PLUMO_TEST_DECODER_FAULT says (abort, segv, loop, sleep,
// copy_and_abort: a copy of the photograph left in its temporary folder, as OpenCV's decoders
// of some formats leave one when they crash; or swap: another file put at the photograph's
// path before it decodes), for
// the tests of what a run does when its decoder crashes or never ends; or, as a compromised
// decoder would, writes a result whose header names metadata outside the file
// (metadata_past_end, metadata_size_wraps).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "photo_file/decoder_service.hpp"
#include "photo_file/decoding_protocol.hpp"

namespace {

// A 40 x 48 result, colour only, whose header claims metadata blocks of the given sizes from
// the page after the pixels, of which the file holds `held` bytes.
int claim_metadata(std::uint64_t exif, std::uint64_t xmp, std::uint64_t held) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  plumo::DecodedHeader header{};
  std::memcpy(header.magic, plumo::decoded_magic, sizeof header.magic);
  header.width = 40;
  header.height = 48;
  header.colour_offset = page;
  header.alpha_offset = page + (40 * 48 * 3 + page - 1) / page * page;
  header.metadata_offset = header.alpha_offset;
  header.exif_size = exif;
  header.xmp_size = xmp;
  if (::ftruncate(plumo::decoder_result_fd, static_cast<off_t>(header.metadata_offset + held)) != 0) return 96;
  if (::pwrite(plumo::decoder_result_fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 96;
  return plumo::decoder_decoded;
}

}  // namespace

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
  if (how == "copy_and_abort") {
    const char* folder = std::getenv("OPENCV_TEMP_PATH");
    if (folder == nullptr) return 95;
    std::FILE* copy = std::fopen((std::string(folder) + "/__opencv_temp.left").c_str(), "wb");
    if (copy == nullptr) return 94;
    std::fputs("the photograph's bytes", copy);
    std::fclose(copy);
    std::abort();
  }
  if (how == "segv") std::raise(SIGSEGV);
  if (how == "sleep") {
    for (;;) ::pause();
  }
  if (how == "loop") {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  if (how == "metadata_past_end") return claim_metadata(1 << 20, 0, 4096);
  // Each size alone is huge, their sum wraps round to what the file holds.
  if (how == "metadata_size_wraps") return claim_metadata(~std::uint64_t(0) - 4095, 8192, 4096);
  return 99;
}
