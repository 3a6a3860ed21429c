// SPDX-License-Identifier: Apache-2.0
#include "photo_file/printable_text.hpp"

#include <cstdint>

namespace plumo {

namespace {

// The length of the valid UTF-8 sequence that starts at `at`, or 0 when none does. Overlong
// forms, surrogates and code points above U+10FFFF are not valid.
std::size_t utf8_sequence(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  uint32_t code = 0;
  // Leads 0xc0 and 0xc1 are left out: as two-byte leads they could only give overlong forms of
  // code points below 0x80.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Too few bytes left makes the sequence invalid, so a character cut at the text's end is escaped
  // byte by byte.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3f);
  }
  // Overlong forms show as too small a code: e0 80 80 gives 0, below 0x800.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  return length;
}

void append_escaped(std::string& out, uint8_t byte) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

}  // namespace

std::string printable_text(const std::string& text, std::size_t most) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // The cut is checked only between characters, so a character that starts before `most` is kept
    // whole.
    if (at >= most) {
      out += "...";
      break;
    }
    const uint8_t lead = static_cast<uint8_t>(text[at]);
    const std::size_t length = utf8_sequence(text, at);
    // The C1 controls U+0080 to U+009F encode as c2 80 to c2 9f.
    const bool control = lead < 0x20 || lead == 0x7f ||
                         (length == 2 && lead == 0xc2 && static_cast<uint8_t>(text[at + 1]) < 0xa0);
    if (length == 0 || control) {
      // An invalid lead is escaped alone and the next byte is tried afresh; a control character is
      // escaped with all its bytes.
      for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i) {
        append_escaped(out, static_cast<uint8_t>(text[at + i]));
      }
      at += length == 0 ? 1 : length;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

}  // namespace plumo
