// SPDX-License-Identifier: Apache-2.0
// The command line and the run driver, exercised through the built binary.
#include <gtest/gtest.h>

#include <regex>

#include <opencv2/imgcodecs.hpp>

#include "test_support.hpp"

namespace {

using plumo_test::RunResult;
using plumo_test::TempDir;
using plumo_test::run_plumo;

// Backslash-escapes every regex metacharacter so the literal text matches itself; `$&` in the
// replacement stands for the whole match, so "in.png" becomes "in\.png". The regex is static, so
// it is compiled once.
std::string escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The usage text for invocation name `program`, as a pattern: the build date and time vary.
std::string usage_pattern(const std::string& program) {
  // The banner line is the only part left as a raw pattern: the build date (as in "Mar  4 2024")
  // and time vary. Everything from "usage:" on is escaped and must match literally.
  return "\n      plumo 1\\.2 built at [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2} \n" +
         escape("\nusage: " + program +
                " -i <input_file> -o <output_file> [options] \n"
                "\n"
                "reads a jpg or png file \n"
                "output the enhanced file \n"
                "\n"
                "options:\n"
                "-s            less blurry \n"
                "-v            verbose (turn on debugging output)\n"
                "Example:\n"
                "run_plumo -i ivy.jpg -o ivy_out.jpg\n");
}

// Matches the two task lines and the timing line of a successful run. The character class accepts
// both "0.0123" and exponent forms such as "1.2e+00".
const std::string kRun = "1 tasks\none task finished \\.\\.\\.\nfinished in [0-9.e+]+ seconds\n";
const std::string kVerbose = escape("input options ----------------------->\ninput: in.png\noutput: out.png\n");

// The notice printed for an option word the parser does not recognise, quoted with the whole word
// as given (e.g. "-sxv", not just the unknown letter).
std::string ignored(const std::string& word) {
  return escape("Ignoring unrecognized option " + word + " \n");
}

// One command-line scenario: the arguments, the expected standard output (a regex) and standard
// error (exact), the exit status, and whether out.png is created.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // pattern for the whole of standard output; "USAGE" stands for the usage text
  std::string err;  // standard error, exactly
  int status;
  bool writes_output;  // out.png exists afterwards
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// Each case runs in a fresh temporary folder holding the fixture files made in SetUp.
class CommandLine : public ::testing::TestWithParam<CliCase> {
 protected:
  void SetUp() override {
    // A 30 x 24 random photograph is enough for a real run and keeps each case fast.
    cv::Mat photo(24, 30, CV_8UC3);
    cv::randu(photo, 0, 255);
    ASSERT_TRUE(cv::imwrite(dir.file("in.png"), photo));
    // Same photograph under a name beginning with '-', so a dash-led option value can be checked.
    ASSERT_TRUE(cv::imwrite(dir.file("-dash.png"), photo));
    // Has a .png name but text content, so reading must fail on the content rather than on the
    // name.
    plumo_test::write_file(dir.file("text.png"), "this is not an image\n");
    // A folder named like an image, so writing out.png onto that path must be refused.
    plumo_test::fs::create_directory(dir.file("folder.png"));
  }
  TempDir dir;
};

TEST_P(CommandLine, PrintsAndExitsAsExpected) {
  const CliCase& c = GetParam();
  const RunResult r = run_plumo(c.args, dir.path());
  std::string pattern = c.out;
  const size_t usage = pattern.find("USAGE");
  // Only the first "USAGE" is replaced (5 is its length). The usage text is expected to name
  // PLUMO_BINARY as the invocation name.
  if (usage != std::string::npos) pattern.replace(usage, 5, usage_pattern(PLUMO_BINARY));
  // regex_match must cover the whole of standard output, so any extra line fails the case.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(pattern))) << "stdout was:\n" << r.out;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  // Checks that failing runs leave no output file and successful ones do.
  EXPECT_EQ(plumo_test::fs::exists(dir.file("out.png")), c.writes_output);
}

const std::string kNoInput = "please specify input file path with -i!\n";
const std::string kNoOutput = "please specify output file path with -o!\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CliCase{"NoArguments", {}, "USAGE", "", 1, false},
        CliCase{"PathWithoutOption", {"in.png"}, "USAGE", "", 1, false},
        CliCase{"StrayWordStopsParsing", {"-i", "in.png", "stray", "-o", "out.png"}, "USAGE", "", 1, false},
        CliCase{"LoneDash", {"-i", "in.png", "-", "-o", "out.png"}, "USAGE", "", 1, false},
        CliCase{"DoubleDashLast", {"-i", "in.png", "-o", "out.png", "--"}, kRun, "", 0, true},
        CliCase{"WordAfterDoubleDash", {"-i", "in.png", "-o", "out.png", "--", "x"}, "USAGE", "", 1, false},
        CliCase{"UnknownLetterAlone", {"-x"}, ignored("-x"), kNoInput, 1, false},
        CliCase{"UnknownLetterAmongFlags", {"-sxv", "-i", "in.png", "-o", "out.png"},
                ignored("-sxv") + kVerbose + kRun, "", 0, true},
        CliCase{"ColonIsNoLetter", {"-:", "-i", "in.png", "-o", "out.png"}, ignored("-:") + kRun, "", 0, true},
        CliCase{"InputLetterLast", {"-o", "out.png", "-i"}, ignored("-i"), kNoInput, 1, false},
        CliCase{"OutputMissing", {"-i", "in.png"}, "", kNoOutput, 1, false},
        CliCase{"BothMissingNamesInputOnly", {"-s"}, "", kNoInput, 1, false},
        CliCase{"ValuesInSameWord", {"-iin.png", "-oout.png"}, kRun, "", 0, true},
        CliCase{"ValueAfterFlagsInSameWord", {"-vsiin.png", "-oout.png"}, kVerbose + kRun, "", 0, true},
        CliCase{"LaterInputWins", {"-i", "missing.png", "-i", "in.png", "-o", "out.png"}, kRun, "", 0, true},
        CliCase{"ValueMayBeginWithDash", {"-i", "-dash.png", "-o", "out.png"}, kRun, "", 0, true},
        CliCase{"VerboseEcho", {"-v", "-i", "in.png", "-o", "out.png"}, kVerbose + kRun, "", 0, true},
        CliCase{"MissingInput", {"-i", "missing.png", "-o", "out.png"}, "cannot read input!\n", "", 1, false},
        CliCase{"TextFileAsInput", {"-i", "text.png", "-o", "out.png"}, "cannot read input!\n",
                "plumo: text.png: not a photograph format plumo reads: no known signature\n", 1, false},
        // An output that cannot be written is refused before the work: no task lines.
        CliCase{"FolderDoesNotExist", {"-i", "in.png", "-o", "nowhere/out.png"},
                "cannot write output!\n", "", 1, false},
        CliCase{"UnknownExtension", {"-i", "in.png", "-o", "out.xyz"},
                "OpenCV[^\n]*extension[^\n]*\nerror in output!\n", "", 1, false},
        CliCase{"OutputPathIsAFolder", {"-i", "in.png", "-o", "folder.png"}, "cannot write output!\n",
                "", 1, false},
        // The input is read first: an unreadable one is reported even with a bad output.
        CliCase{"MissingInputBeforeBadOutput", {"-i", "missing.png", "-o", "nowhere/out.png"},
                "cannot read input!\n", "", 1, false}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// The output has the photograph's size whatever the sides: odd ones (which the halving rounds)
// too, with or without -s.
struct SizeCase {
  // Input sides, with the expected output sides alongside; in every case they are equal.
  int width, height;
  bool less_blurry;
  int out_width, out_height;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.width << " x " << c.height << (c.less_blurry ? " -s" : "");
}

// Each case builds its own folder and flat-coloured photograph, so the fixture has no state.
class OutputSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OutputSize, IsThePhotographsSize) {
  const SizeCase& c = GetParam();
  TempDir dir;
  cv::Mat photo(c.height, c.width, CV_8UC3, cv::Scalar(40, 90, 160));
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), photo));
  std::vector<std::string> args{"-i", "in.png", "-o", "out.png"};
  // -s is appended after -i and -o, so flag order is exercised as well.
  if (c.less_blurry) args.push_back("-s");
  const RunResult r = run_plumo(args, dir.path());
  // Stops the case on failure; its output and error text are shown, since there is then no output
  // file to measure.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const cv::Mat out = cv::imread(dir.file("out.png"));
  EXPECT_EQ(out.cols, c.out_width);
  EXPECT_EQ(out.rows, c.out_height);
}

// Odd widths (101, 103) and heights (41, 43) exercise the rounding of the halving; 3 x 3 is the
// smallest size tried without -s.
INSTANTIATE_TEST_SUITE_P(Cases, OutputSize,
                         ::testing::Values(SizeCase{101, 40, false, 101, 40},
                                           SizeCase{103, 41, false, 103, 41},
                                           SizeCase{100, 42, false, 100, 42},
                                           SizeCase{3, 3, false, 3, 3},
                                           SizeCase{101, 43, true, 101, 43},
                                           SizeCase{103, 40, true, 103, 40}));

// Halving a photograph one pixel high leaves nothing: one line with its size, not the scaler's
// own assertion text.
TEST(Driver, PhotographTooSmallToHalveIsNamedWithItsSizeAlone) {
  TempDir dir;
  // One row by 40 columns; the message names it width first, as "40 x 1".
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), cv::Mat(1, 40, CV_8UC3, cv::Scalar::all(9))));
  const RunResult r = run_plumo({"-i", "in.png", "-o", "out.png"}, dir.path());
  // A crash would end by signal; this checks that the run exits normally with status 1.
  EXPECT_FALSE(r.signalled);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plumo: in.png: the photograph is too small to halve: 40 x 1 pixels; -s enhances it at full size\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(plumo_test::fs::exists(dir.file("out.png")));
}

TEST(Driver, CaptionIsDrawnNearTheBottom) {
  TempDir dir;
  // All-black 260 x 120 input, so any nonzero sample in the output comes from the drawn text. -s
  // keeps the full size.
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), cv::Mat(120, 260, CV_8UC3, cv::Scalar::all(0))));
  ASSERT_EQ(run_plumo({"-s", "-i", "in.png", "-o", "out.png"}, dir.path()).status, 0);
  const cv::Mat out = cv::imread(dir.file("out.png"));
  // The text's baseline starts at (260 / 2 - 100, 120 - 50) = (30, 70); nothing lies far below it.
  EXPECT_GT(cv::countNonZero(out(cv::Rect(30, 55, 200, 18)).reshape(1)), 100);
  // reshape(1) gives a single-channel view, which countNonZero needs; it therefore counts channel
  // samples rather than pixels. The top 45 rows must stay black.
  EXPECT_EQ(cv::countNonZero(out(cv::Rect(0, 0, 260, 45)).reshape(1)), 0);
  // Rows 80 to 119 lie well below the baseline at 70 and must stay black too.
  EXPECT_EQ(cv::countNonZero(out(cv::Rect(0, 80, 260, 40)).reshape(1)), 0);
}

}  // namespace
