// SPDX-License-Identifier: Apache-2.0
// The check made before the work on the output's format: it accepts exactly the formats to
// which the final photograph can be written, whatever the least image size their encoders
// take, and keeps refusing what the write would refuse.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo_file/image_writer.hpp"
#include "photo_file/run_failure.hpp"
#include "test_support.hpp"

namespace {

using plumo::WriteResult;
using plumo_test::TempDir;

// A photograph-sized final image: 8-bit colour, as every output is.
cv::Mat final_image() {
  cv::Mat image(90, 120, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

TEST(EarlyOutputCheck, AgreesWithTheWriteOnEveryFormatTheReaderKnows) {
  int written_formats = 0;
  for (const char* extension : {".png", ".jpg", ".jpeg", ".jp2", ".tif", ".tiff", ".webp", ".bmp", ".dib",
                                ".ppm", ".pnm", ".pgm", ".pbm", ".pam", ".pfm", ".sr", ".ras", ".hdr",
                                ".pic", ".exr"}) {
    SCOPED_TRACE(extension);
    TempDir dir;
    const std::string path = dir.file(std::string("out") + extension);
    bool check = false, write = false;
    try {
      check = plumo::output_can_be_written(path);
    } catch (const plumo::RunFailure&) {
    }
    try {
      write = plumo::write_image_atomically(path, final_image()) == WriteResult::written;
    } catch (const plumo::RunFailure&) {
    }
    EXPECT_EQ(check, write) << "the check says " << check << ", the write " << write;
    written_formats += write;
  }
  EXPECT_GE(written_formats, 10);
}

// The JPEG 2000 encoder refuses images under 32 x 32 pixels; a photograph is none.
TEST(EarlyOutputCheck, AcceptsJpeg2000WhereTheReaderHasItsWriter) {
  if (!cv::haveImageWriter(".jp2")) GTEST_SKIP() << "no JPEG 2000 writer in this OpenCV";
  TempDir dir;
  const std::string path = dir.file("photo.jp2");
  EXPECT_TRUE(plumo::output_can_be_written(path));
  ASSERT_EQ(plumo::write_image_atomically(path, final_image()), WriteResult::written);
  EXPECT_EQ(cv::imread(path).size(), cv::Size(120, 90));
}

// Through the program: the run that the check used to refuse is written.
TEST(EarlyOutputCheck, ProgramWritesAJpeg2000Output) {
  if (!cv::haveImageWriter(".jp2")) GTEST_SKIP() << "no JPEG 2000 writer in this OpenCV";
  TempDir dir;
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), final_image()));
  const plumo_test::RunResult r = plumo_test::run_plumo({"-s", "-i", "in.png", "-o", "out.jp2"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cv::imread(dir.file("out.jp2")).size(), cv::Size(120, 90));
}

}  // namespace
