// The output is replaced atomically: a failure never leaves a partial file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "image_writer.hpp"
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
