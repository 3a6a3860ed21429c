// SPDX-License-Identifier: Apache-2.0
// Text that came from a file or a path, made safe to print on a terminal.
#pragma once

#include <cstddef>
#include <string>

namespace plumo {

// `text` with every byte that a terminal could take as a command escaped as \xNN: control
// characters (C0, DEL, and the C1 range as UTF-8 encodes it) and bytes that are not part of
// valid UTF-8. Cut after `most` bytes of the original, at a character's end, with "..." then.
std::string printable_text(const std::string& text, std::size_t most = 256);

}  // namespace plumo
