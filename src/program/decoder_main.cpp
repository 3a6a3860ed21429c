// SPDX-License-Identifier: Apache-2.0
// plumo-decode: decodes one photograph for plumo, in a process of its own under limits.
#include <cstdio>
#include <cstdlib>

#include "photo_file/decoder_service.hpp"

int main(int argc, char** argv) {
  const int status = plumo::serve_decoding(argc, argv);
  std::fflush(nullptr);
  // Nothing is left to undo: the libraries' destructors are not waited for.
  std::_Exit(status);
}
