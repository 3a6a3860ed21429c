// SPDX-License-Identifier: Apache-2.0
// Decoding in a process of its own under limits: a decoder that crashes, loops or overruns
// costs the photograph, never the run. The process is a separate small program (plumo-decode,
// installed beside plumo) started with posix_spawn, which is safe from a multi-threaded
// process and from Python; the pixels come back in a memory file that both map, not copied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "photo_file/codecs/decoded_image.hpp"
#include "photo_file/declared_size.hpp"
#include "photo_file/photograph_bytes.hpp"

namespace plumo {

struct DecodeRequest {
  bool with_alpha = false;          // also the alpha channel, where the file holds one
  std::uint64_t max_pixels = 0;     // the largest image the decoder may give
  DeclaredSize declared;            // the header's size, or unknown: the limits follow from it
};

struct DecodedPhotograph {
  enum class Outcome {
    decoded,
    undecodable,      // the decoder gave no pixels
    jpeg_ends_early,  // a JPEG whose data runs out inside its scans
    beyond_limits,    // it crashed, ran out of time or memory, or could not be started
  };
  Outcome outcome = Outcome::undecodable;
  std::string why;                    // for beyond_limits: what happened, for the reason line
  std::vector<std::string> messages;  // the decoder's own lines, as it printed them
  cv::Mat colour;                     // 8-bit BGR, the pixels as stored
  cv::Mat alpha;                      // 8 bits, or empty
  // The blocks the container handed over (HEIF), each within the metadata layer's bound, and
  // whether the decoder left some out for their size.
  EmbeddedMetadata metadata;
  bool metadata_left_out = false;
};

// Decodes `bytes` (of a photograph format plumo reads) in the decoding process. The colour and
// alpha matrices own their mapping of the result: it goes when the last of them goes.
DecodedPhotograph decode_in_own_process(const PhotographBytes& bytes, const DecodeRequest& request);

// The decoding program used from now on instead of the one installed beside plumo: for tests
// that need a decoder which crashes or loops. An empty path restores the installed one.
void use_decoder_program(const std::string& path);

// Where the decoding program is looked for: beside the program or library that holds this
// code, or in the folder it is installed to. Empty when none is found.
std::string decoder_program_path();

}  // namespace plumo
