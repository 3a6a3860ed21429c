// SPDX-License-Identifier: Apache-2.0
// The decoding process's side: it sets its own limits first, then checks and decodes the
// photograph it was handed and writes the pixels into the shared result file.
#pragma once

#include <cstdint>

namespace plumo {

// The whole of the decoding program (plumo-decode): returns its exit status (a DecoderExit).
int serve_decoding(int argc, char** argv);

// Its first step: reads the arguments the run gives and sets the limits they name on this
// process. False for arguments of another shape, or limits that cannot be set.
bool take_decoder_limits(int argc, char** argv, bool& with_alpha, std::uint64_t& max_pixels);

}  // namespace plumo
