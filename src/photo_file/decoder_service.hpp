// The decoding process's side: it sets its own limits first, then checks and decodes the
// photograph it was handed and writes the pixels into the shared result file.
#pragma once

namespace plumo {

// The whole of the decoding program (plumo-decode): returns its exit status (a DecoderExit).
int serve_decoding(int argc, char** argv);

}  // namespace plumo
