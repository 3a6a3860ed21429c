// The output is replaced atomically: a failure never leaves a partial file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "photo_file/image_writer.hpp"
#include "test_support.hpp"

namespace {

using plumo::WriteResult;
using plumo_test::TempDir;
namespace fs = plumo_test::fs;

int count_entries(const fs::path& folder) {
  int n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

cv::Mat test_image() {
  cv::Mat image(17, 23, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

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

TEST(AtomicWrite, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(plumo::write_image_atomically(dir.file("none/out.png"), test_image()),
            WriteResult::failed);
  EXPECT_EQ(count_entries(dir.path()), 0);
}

TEST(AtomicWrite, FolderAtTheOutputPathIsLeftAlone) {
  TempDir dir;
  fs::create_directory(dir.file("out.png"));
  plumo_test::write_file(dir.file("out.png/keep"), "x");
  EXPECT_EQ(plumo::write_image_atomically(dir.file("out.png"), test_image()), WriteResult::failed);
  EXPECT_TRUE(fs::is_directory(dir.file("out.png")));
  EXPECT_EQ(plumo_test::read_file(dir.file("out.png/keep")), "x");
  EXPECT_EQ(count_entries(dir.path()), 1);
}

TEST(AtomicWrite, UnknownExtensionRaisesAndKeepsTheOldFile) {
  TempDir dir;
  plumo_test::write_file(dir.file("out.xyz"), "precious");
  EXPECT_THROW(plumo::write_image_atomically(dir.file("out.xyz"), test_image()), cv::Exception);
  EXPECT_EQ(plumo_test::read_file(dir.file("out.xyz")), "precious");
  EXPECT_EQ(count_entries(dir.path()), 1);
}

// The check before the work refuses what the write would refuse, and leaves nothing behind.
struct EarlyCheckCase {
  const char* name;
  void (*prepare)(const TempDir& dir);
  const char* output;
  bool writable;
};

void PrintTo(const EarlyCheckCase& c, std::ostream* os) { *os << c.name; }

class EarlyCheck : public ::testing::TestWithParam<EarlyCheckCase> {};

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
                         fs::create_directory(d.file("sub"));
                         fs::create_symlink("sub/target.png", d.file("out.png"));
                       },
                       "out.png", true}),
    [](const ::testing::TestParamInfo<EarlyCheckCase>& info) { return std::string(info.param.name); });

std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const cv::Exception& error) {
    return error.what();
  }
  return "";
}

TEST(EarlyCheck, UnknownExtensionRaisesTheWritesOwnError) {
  TempDir dir;
  const std::string path = dir.file("out.xyz");
  const std::string from_check = error_text([&] { plumo::output_can_be_written(path); });
  const std::string from_write = error_text([&] { plumo::write_image_atomically(path, test_image()); });
  EXPECT_NE(from_check.find("encoder"), std::string::npos) << from_check;
  EXPECT_EQ(from_check, from_write);
  EXPECT_EQ(count_entries(dir.path()), 0);
}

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

TEST(AtomicWrite, EditThatThrowsLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  plumo_test::write_file(dir.file("out.png"), "precious");
  const auto edit = [](std::vector<unsigned char>&) { throw std::runtime_error("edit failed"); };
  EXPECT_THROW(plumo::write_image_atomically(dir.file("out.png"), test_image(), edit), std::runtime_error);
  EXPECT_EQ(plumo_test::read_file(dir.file("out.png")), "precious");
  EXPECT_EQ(count_entries(dir.path()), 1);
}

}  // namespace
