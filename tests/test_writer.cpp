// SPDX-License-Identifier: Apache-2.0
// The output is replaced atomically: a failure never leaves a partial file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <functional>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "photo_file/alpha_channel.hpp"
#include "photo_file/image_writer.hpp"
#include "photo_file/run_failure.hpp"
#include "photo_file/output_path.hpp"
#include "photo_file/photo_format.hpp"
#include "test_support.hpp"

namespace {

using plumo::WriteResult;
using plumo_test::TempDir;
namespace fs = plumo_test::fs;

// Counts only the direct entries of the folder, without recursing. The tests use it to show that
// no temporary file or stray entry is left beside the output.
int count_entries(const fs::path& folder) {
  int n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Each call draws from OpenCV's shared random generator, so two calls need not give the same
// pixels. Tests that compare contents keep a single image. randu's upper bound is exclusive, so
// samples span 0 to 255.
cv::Mat test_image() {
  cv::Mat image(17, 23, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

// The file must be byte-identical to cv::imencode's PNG of the same image. The single entry shows
// that no temporary remains.
TEST(AtomicWrite, WritesTheImageAndNothingElse) {
  TempDir dir;
  const cv::Mat image = test_image();
  ASSERT_EQ(plumo::write_image_atomically(dir.file("out.png"), image), WriteResult::written);
  const cv::Mat back = cv::imread(dir.file("out.png"), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0);
  EXPECT_EQ(count_entries(dir.path()), 1);
  std::vector<unsigned char> expected;
  ASSERT_TRUE(cv::imencode(".png", image, expected));
  EXPECT_EQ(plumo_test::read_file(dir.file("out.png")), std::string(expected.begin(), expected.end()));
}

// The permission bits 0640 of the file being replaced must survive the write; masking st_mode with
// 0777 drops the file-type bits before comparing.
TEST(AtomicWrite, ReplacesAnExistingFileKeepingItsPermissions) {
  TempDir dir;
  const std::string path = dir.file("out.jpg");
  plumo_test::write_file(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(plumo::write_image_atomically(path, test_image()), WriteResult::written);
  EXPECT_FALSE(cv::imread(path).empty());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(count_entries(dir.path()), 1);
}

// A missing folder is reported as WriteResult::failed rather than thrown, and the parent folder
// stays empty.
TEST(AtomicWrite, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(plumo::write_image_atomically(dir.file("none/out.png"), test_image()),
            WriteResult::failed);
  EXPECT_EQ(count_entries(dir.path()), 0);
}

// A folder at the output path makes the write fail without touching the folder or its contents;
// the single remaining entry is that folder.
TEST(AtomicWrite, FolderAtTheOutputPathIsLeftAlone) {
  TempDir dir;
  fs::create_directory(dir.file("out.png"));
  plumo_test::write_file(dir.file("out.png/keep"), "x");
  EXPECT_EQ(plumo::write_image_atomically(dir.file("out.png"), test_image()), WriteResult::failed);
  EXPECT_TRUE(fs::is_directory(dir.file("out.png")));
  EXPECT_EQ(plumo_test::read_file(dir.file("out.png/keep")), "x");
  EXPECT_EQ(count_entries(dir.path()), 1);
}

// An extension with no encoder throws RunFailure instead of returning failed, and the existing
// file keeps its bytes.
TEST(AtomicWrite, UnknownExtensionRaisesAndKeepsTheOldFile) {
  TempDir dir;
  plumo_test::write_file(dir.file("out.xyz"), "precious");
  EXPECT_THROW(plumo::write_image_atomically(dir.file("out.xyz"), test_image()), plumo::RunFailure);
  EXPECT_EQ(plumo_test::read_file(dir.file("out.xyz")), "precious");
  EXPECT_EQ(count_entries(dir.path()), 1);
}

// The check before the work refuses what the write would refuse, and leaves nothing behind.
struct EarlyCheckCase {
  const char* name;
  // A null prepare leaves the folder empty before the check.
  void (*prepare)(const TempDir& dir);
  const char* output;
  // This is the expected answer of output_can_be_written, and also whether the write must succeed.
  bool writable;
};

void PrintTo(const EarlyCheckCase& c, std::ostream* os) { *os << c.name; }

class EarlyCheck : public ::testing::TestWithParam<EarlyCheckCase> {};

// The check runs first and must not change the folder's entry count. The write then runs on the
// same setup and must agree with the check.
TEST_P(EarlyCheck, AgreesWithTheWriteAndLeavesTheFolderAsItWas) {
  const EarlyCheckCase& c = GetParam();
  TempDir dir;
  if (c.prepare != nullptr) c.prepare(dir);
  const int entries_before = count_entries(dir.path());
  EXPECT_EQ(plumo::output_can_be_written(dir.file(c.output)), c.writable);
  EXPECT_EQ(count_entries(dir.path()), entries_before) << "the check left something behind";
  EXPECT_EQ(plumo::write_image_atomically(dir.file(c.output), test_image()) == WriteResult::written,
            c.writable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyCheck,
    ::testing::Values(
        EarlyCheckCase{"NewFile", nullptr, "out.png", true},
        EarlyCheckCase{"ExistingFile", [](const TempDir& d) { plumo_test::write_file(d.file("out.jpg"), "old"); },
                       "out.jpg", true},
        EarlyCheckCase{"MissingFolder", nullptr, "none/out.png", false},
        EarlyCheckCase{"FolderAtThePath", [](const TempDir& d) { fs::create_directory(d.file("out.png")); },
                       "out.png", false},
        EarlyCheckCase{"LinkIntoAMissingFolder",
                       [](const TempDir& d) { fs::create_symlink("none/target.png", d.file("out.png")); },
                       "out.png", false},
        EarlyCheckCase{"LinkToAFileElsewhere",
                       [](const TempDir& d) {
                         // Only the link's target folder exists; target.png itself does not exist
                         // yet.
                         fs::create_directory(d.file("sub"));
                         fs::create_symlink("sub/target.png", d.file("out.png"));
                       },
                       "out.png", true},
        EarlyCheckCase{"LinkToAFolder",
                       [](const TempDir& d) {
                         fs::create_directory(d.file("sub"));
                         // "via" is a directory link to "sub", so "via/out.png" resolves into sub.
                         fs::create_directory_symlink("sub", d.file("via"));
                       },
                       "via/out.png", true},
        EarlyCheckCase{"FolderLinkThatLoops",
                       [](const TempDir& d) { fs::create_directory_symlink("loop", d.file("loop")); },
                       "loop/out.png", false},
        EarlyCheckCase{"FolderThroughAFile",
                       [](const TempDir& d) { plumo_test::write_file(d.file("file"), "x"); },
                       "file/out.png", false}),
    [](const ::testing::TestParamInfo<EarlyCheckCase>& info) { return std::string(info.param.name); });

// Returns the failure's message and detail joined by ": ", or an empty string when nothing is
// thrown; any other exception propagates.
std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const plumo::RunFailure& failure) {
    return failure.message() + ": " + failure.detail();
  }
  return "";
}

TEST(EarlyCheck, UnknownExtensionRaisesTheWritesOwnError) {
  TempDir dir;
  const std::string path = dir.file("out.xyz");
  // The check must throw the same text as the write, and that text must mention "encoder"; neither
  // may create anything.
  const std::string from_check = error_text([&] { plumo::output_can_be_written(path); });
  const std::string from_write = error_text([&] { plumo::write_image_atomically(path, test_image()); });
  EXPECT_NE(from_check.find("encoder"), std::string::npos) << from_check;
  EXPECT_EQ(from_check, from_write);
  EXPECT_EQ(count_entries(dir.path()), 0);
}

// The edit receives the encoded bytes before anything is written and may change them in place. The
// file must hold the edited bytes, here the PNG followed by "tail".
TEST(AtomicWrite, EditedBytesAreWhatTheFileHolds) {
  TempDir dir;
  const cv::Mat image = test_image();
  std::vector<unsigned char> seen;
  const auto edit = [&](std::vector<unsigned char>& encoded) {
    seen = encoded;
    encoded.insert(encoded.end(), {'t', 'a', 'i', 'l'});
  };
  ASSERT_EQ(plumo::write_image_atomically(dir.file("out.png"), image, edit), WriteResult::written);
  std::vector<unsigned char> expected;
  ASSERT_TRUE(cv::imencode(".png", image, expected));
  EXPECT_EQ(seen, expected) << "the edit must receive the encoded file";
  EXPECT_EQ(plumo_test::read_file(dir.file("out.png")), std::string(expected.begin(), expected.end()) + "tail");
}

// An exception from the edit propagates unchanged as std::runtime_error, the old file keeps its
// bytes, and the single entry shows that no temporary is left.
TEST(AtomicWrite, EditThatThrowsLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  plumo_test::write_file(dir.file("out.png"), "precious");
  const auto edit = [](std::vector<unsigned char>&) { throw std::runtime_error("edit failed"); };
  EXPECT_THROW(plumo::write_image_atomically(dir.file("out.png"), test_image(), edit), std::runtime_error);
  EXPECT_EQ(plumo_test::read_file(dir.file("out.png")), "precious");
  EXPECT_EQ(count_entries(dir.path()), 1);
}

// The format comes from the extension of the last name alone, exactly: a '.' in a folder's
// name, a blank or any other byte after the extension names no format, and the write then
// raises the encoder's error without creating anything. What stores alpha follows the same
// extension.
struct OutputNameCase {
  const char* name;
  const char* output;     // in the test's folder, whose "dir.png" and "dir" exist
  const char* extension;  // output_extension's answer
  plumo::PhotoFormat written;  // unknown: no writer, the write raises
  bool stores_alpha;
};

void PrintTo(const OutputNameCase& c, std::ostream* os) { *os << c.name; }

class OutputName : public ::testing::TestWithParam<OutputNameCase> {};

// Two folders, "dir.png" and "dir", exist so that dots in folder names can be tested. Entries are
// counted in the output's own folder. An unknown format must throw at both the check and the write
// and create nothing; a known one adds exactly one file, whose contents are then read back as that
// format.
TEST_P(OutputName, ChoosesTheFormatFromTheLastNameExactly) {
  const OutputNameCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir.file("dir.png"));
  fs::create_directory(dir.file("dir"));
  const std::string output = dir.file(c.output);
  const fs::path folder = fs::path(output).parent_path();
  const int entries_before = count_entries(folder);
  EXPECT_EQ(plumo::output_extension(output), c.extension);
  EXPECT_EQ(plumo::format_stores_alpha(output), c.stores_alpha);
  EXPECT_EQ(plumo::output_format_of(output), c.written);
  if (c.written == plumo::PhotoFormat::unknown) {
    EXPECT_THROW(plumo::output_can_be_written(output), plumo::RunFailure);
    EXPECT_THROW(plumo::write_image_atomically(output, test_image()), plumo::RunFailure);
    EXPECT_FALSE(fs::exists(output));
  } else {
    EXPECT_TRUE(plumo::output_can_be_written(output));
    ASSERT_EQ(plumo::write_image_atomically(output, test_image()), WriteResult::written);
    EXPECT_EQ(plumo::photo_format_of_file(output), c.written);
  }
  // For example, "dir.png/out.jpg" starts in an empty dir.png and must leave one entry there,
  // while "out." leaves the test folder at its two folders.
  EXPECT_EQ(count_entries(folder), entries_before + (c.written == plumo::PhotoFormat::unknown ? 0 : 1));
}

// Through the program: `-o dir.png/out` ends before the work with the encoder's error.
TEST(OutputName, ProgramRefusesANameWithoutAnExtensionInAFolderWithADot) {
  TempDir dir;
  fs::create_directory(dir.file("dir.png"));
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), test_image()));
  const plumo_test::RunResult run = plumo_test::run_plumo({"-i", "in.png", "-o", "dir.png/out"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("error in output!"), std::string::npos) << run.out;
  // The absence of "finished in" shows that the run stopped before doing the work.
  EXPECT_EQ(run.out.find("finished in"), std::string::npos) << "refused only after the work";
  EXPECT_EQ(count_entries(dir.file("dir.png")), 0);
}

using plumo::PhotoFormat;
// "my photo.tif" shows that a blank earlier in the name does not matter; only bytes after the
// extension do. "out.jpg.png" takes its last extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputName,
    ::testing::Values(OutputNameCase{"Png", "out.png", ".png", PhotoFormat::png, true},
                      OutputNameCase{"UpperCase", "out.PNG", ".PNG", PhotoFormat::png, true},
                      OutputNameCase{"LastOfTwoExtensions", "out.jpg.png", ".png", PhotoFormat::png, true},
                      OutputNameCase{"Jpeg", "out.jpg", ".jpg", PhotoFormat::jpeg, false},
                      OutputNameCase{"JpegInAFolderWithADot", "dir.png/out.jpg", ".jpg", PhotoFormat::jpeg, false},
                      OutputNameCase{"NoExtensionInAFolderWithADot", "dir.png/out", "", PhotoFormat::unknown, false},
                      OutputNameCase{"TrailingBlank", "out.png ", "", PhotoFormat::unknown, false},
                      OutputNameCase{"TrailingTilde", "out.png~", "", PhotoFormat::unknown, false},
                      OutputNameCase{"DotLast", "out.", "", PhotoFormat::unknown, false},
                      OutputNameCase{"NoExtension", "out", "", PhotoFormat::unknown, false},
                      OutputNameCase{"TiffAfterABlank", "my photo.tif", ".tif", PhotoFormat::tiff, true}),
    [](const ::testing::TestParamInfo<OutputNameCase>& info) { return std::string(info.param.name); });

// The format told from an output's name is the one its encoder writes, for every extension
// that names one (the caption's placement follows whether that format stores metadata).
TEST(OutputName, FormatToldFromTheNameIsTheOneWritten) {
  // Every extension in the list must be told as a known format. Where this build writes it, the
  // written file must be read back as that same format.
  TempDir dir;
  int written = 0;
  for (const char* extension : {"jpg", "JPEG", "jpe", "png", "tif", "TIFF", "webp", "bmp", "dib", "pbm", "pgm",
                                "ppm", "pxm", "pnm", "pam", "pfm", "jp2", "exr", "hdr", "pic", "sr", "ras"}) {
    const std::string output = dir.file(std::string("out.") + extension);
    const PhotoFormat told = plumo::output_format_of(output);
    EXPECT_NE(told, PhotoFormat::unknown) << extension;
    // An encoder that this build of the codecs lacks, or that refuses 8-bit colour, writes nothing.
    try {
      // Both a failed result and a RunFailure count as an encoder that is absent or refuses the
      // image, and the extension is skipped.
      if (plumo::write_image_atomically(output, test_image()) != WriteResult::written) continue;
    } catch (const plumo::RunFailure&) {
      continue;
    }
    ++written;
    EXPECT_EQ(plumo::photo_format_of_file(output), told) << extension;
  }
  // At least 16 of the 22 extensions must actually be written, so the comparison covers most of
  // the list.
  EXPECT_GE(written, 16) << "too few encoders to check the names against";
  // HEIC and GIF names must be told as unknown.
  EXPECT_EQ(plumo::output_format_of(dir.file("out.heic")), PhotoFormat::unknown);
  EXPECT_EQ(plumo::output_format_of(dir.file("out.gif")), PhotoFormat::unknown);
}

// Any path the kernel takes is written, up to PATH_MAX - 1 bytes and a last name of NAME_MAX
// bytes, though the temporary's name is longer than the output's: it is made in the folder
// held open, by its name alone, and cut to fit one folder entry. One byte more is refused by
// the check and the write alike, as the kernel refuses it.
struct LongPathCase {
  const char* name;
  // A nonzero value gives the whole path length, built by path_of_length.
  size_t path_bytes;  // 0: a short folder and a last name of name_bytes
  size_t name_bytes;  // of the last name, when path_bytes is 0
  bool written;
};

void PrintTo(const LongPathCase& c, std::ostream* os) { *os << c.name; }

class LongPath : public ::testing::TestWithParam<LongPathCase> {};

// A path of exactly `bytes` bytes under `root`, through folders of 200-byte names that it
// creates, ending in a name that ends in ".png".
std::string path_of_length(const fs::path& root, size_t bytes) {
  // Each pass adds a slash and a 200-byte folder, and the loop stops once at most 302 bytes
  // remain, so the last name takes the rest less its slash and is never under 101 bytes. bytes
  // must exceed the root's length, since the subtraction is unsigned.
  std::string folder = root.string();
  while (bytes - folder.size() > 1 + 200 + 1 + 100) {
    folder += "/" + std::string(200, 'd');
    fs::create_directory(folder);
  }
  const size_t name_bytes = bytes - folder.size() - 1;
  // The name is all 'n' except its last four bytes, ".png", so its format is PNG whatever its
  // length.
  return folder + "/" + std::string(name_bytes - 4, 'n') + ".png";
}

TEST_P(LongPath, IsWrittenUpToTheKernelsLimits) {
  const LongPathCase& c = GetParam();
  TempDir dir;
  const std::string output = c.path_bytes > 0 ? path_of_length(dir.path(), c.path_bytes)
                                              : dir.file(std::string(c.name_bytes - 4, 'n') + ".png");
  // This assertion confirms that the built path has exactly the intended length before anything is
  // checked.
  ASSERT_EQ(output.size(), c.path_bytes > 0 ? c.path_bytes : dir.path().string().size() + 1 + c.name_bytes);
  const fs::path folder = fs::path(output).parent_path();
  EXPECT_EQ(plumo::output_can_be_written(output), c.written);
  EXPECT_EQ(plumo::write_image_atomically(output, test_image()) == WriteResult::written, c.written);
  // The output's own folder must hold exactly the output when written, and nothing when refused,
  // so no temporary is left in either case.
  EXPECT_EQ(count_entries(folder), c.written ? 1 : 0) << "a temporary was left, or nothing written";
  if (c.written) {
    // Only the size is compared, since each test_image call draws new pixels.
    EXPECT_EQ(cv::imread(output).size(), test_image().size());
  }
}

// PATH_MAX counts the terminating NUL, so a path of PATH_MAX - 1 bytes is the longest accepted and
// one of PATH_MAX bytes is refused. A last name of NAME_MAX bytes is accepted and one of NAME_MAX
// + 1 bytes is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongPath,
    ::testing::Values(LongPathCase{"LongestPath", PATH_MAX - 1, 0, true},
                      LongPathCase{"PathOneByteTooLong", PATH_MAX, 0, false},
                      LongPathCase{"PathEighteenBytesUnderTheLimit", PATH_MAX - 18, 0, true},
                      LongPathCase{"LongestName", 0, NAME_MAX, true},
                      LongPathCase{"NameOneByteTooLong", 0, NAME_MAX + 1, false}),
    [](const ::testing::TestParamInfo<LongPathCase>& info) { return std::string(info.param.name); });

}  // namespace
