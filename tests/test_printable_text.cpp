// SPDX-License-Identifier: Apache-2.0
// Texts from files and paths reach the terminal only with their control bytes escaped.
#include <gtest/gtest.h>

#include <string>

#include "photo_file/printable_text.hpp"

namespace {

// One row of the table: `name` becomes the test's name suffix, `text` goes into printable_text,
// and `printed` is the exact string expected back.
struct PrintableCase {
  const char* name;
  std::string text;
  std::string printed;
};

class PrintableText : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableText, EscapesWhatATerminalWouldObey) {
  EXPECT_EQ(plumo::printable_text(GetParam().text), GetParam().printed);
}

// Each escaped byte becomes backslash, x and two lowercase hex digits. UTF-8 that decodes to a
// printable character passes through whole. A C1 control encoded in UTF-8, an overlong form, a
// surrogate, a stray continuation byte or a sequence cut off at the end is escaped byte by byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableText,
    ::testing::Values(
        PrintableCase{"plain", "photo 1.jpg", "photo 1.jpg"},
        PrintableCase{"screen_clear", "for \x1b[2J pixels", "for \\x1b[2J pixels"},
        PrintableCase{"line_feed_and_bell", "a\nb\a", "a\\x0ab\\x07"},
        PrintableCase{"delete", std::string("x\x7fy"), "x\\x7fy"},
        PrintableCase{"c1_control_in_utf8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        PrintableCase{"accents_kept", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
        PrintableCase{"lone_continuation", "a\x80z", "a\\x80z"},
        PrintableCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
        PrintableCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        PrintableCase{"cut_sequence", "ok\xe2\x82", "ok\\xe2\\x82"},
        PrintableCase{"nul", std::string("a\0b", 3), "a\\x00b"}),
    [](const ::testing::TestParamInfo<PrintableCase>& info) { return std::string(info.param.name); });

TEST(PrintableTextLength, CutsALongTextAtACharactersEnd) {
  const std::string long_text = std::string(300, 'a');
  // With a limit of 10, the 300 bytes become the first 10 followed by three dots.
  EXPECT_EQ(plumo::printable_text(long_text, 10), "aaaaaaaaaa...");
  // A two-byte character straddling the limit is kept whole.
  EXPECT_EQ(plumo::printable_text("aaaaaaaaa\xc3\xa9z", 10), "aaaaaaaaa\xc3\xa9...");
  // A text exactly at the limit comes back unchanged, with no dots added.
  EXPECT_EQ(plumo::printable_text(std::string(10, 'b'), 10), std::string(10, 'b'));
}

}  // namespace
