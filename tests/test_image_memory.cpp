// SPDX-License-Identifier: Apache-2.0
// The run's image storage: large matrices in 2 MiB pages, every other kind of matrix as
// OpenCV keeps it, and an encoder's buffer reserved once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo_file/image_memory.hpp"

namespace {

// Installs the allocator for one test and puts OpenCV's own back afterwards.
class ImageMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(plumo::large_page_image_allocator());
  }
  void TearDown() override { cv::Mat::setDefaultAllocator(previous_); }

 private:
  cv::MatAllocator* previous_ = nullptr;
};

bool starts_a_large_page(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % (std::uintptr_t(2) << 20) == 0;
}

TEST_F(ImageMemory, MatricesOfEverySizeHoldTheirValuesAndLargeOnesStartALargePage) {
  struct Case {
    int rows, cols, type;
    bool large;
  };
  // 2 MiB is the boundary: 1024 x 683 x 3 bytes is just over it, 1024 x 682 x 3 just under.
  const Case cases[] = {{1, 1, CV_8UC3, false},      {160, 160, CV_64FC3, false},
                        {1024, 682, CV_8UC3, false}, {1024, 683, CV_8UC3, true},
                        {1200, 1800, CV_8UC3, true}, {300, 5776, CV_64F, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " type " << c.type);
    cv::Mat image(c.rows, c.cols, c.type);
    cv::randu(image, 0, 255);
    ASSERT_NE(image.u, nullptr);
    EXPECT_EQ(image.u->currAllocator, plumo::large_page_image_allocator());
    EXPECT_EQ(starts_a_large_page(image.data), c.large);
    const cv::Mat copy = image.clone();  // the copy comes from the same allocator
    EXPECT_EQ(copy.u->currAllocator, plumo::large_page_image_allocator());
    EXPECT_EQ(cv::norm(image, copy, cv::NORM_INF), 0);
    cv::Mat region = image(cv::Rect(0, 0, c.cols, c.rows / 2 + 1)).clone();
    image.release();  // freed while a region's copy lives on
    EXPECT_EQ(region.at<uchar>(0, 0), copy.at<uchar>(0, 0));
  }
}

TEST_F(ImageMemory, MatricesOverTheCallersStorageLeaveItToTheCaller) {
  std::vector<double> storage(3 * 4, 2.5);
  {
    cv::Mat view(3, 4, CV_64F, storage.data());
    cv::Mat shared = view;  // headers over user data take no storage of their own
    shared.at<double>(2, 3) = 7.0;
  }
  EXPECT_EQ(storage[11], 7.0);
  EXPECT_EQ(storage[0], 2.5);
}

// The common encoders only clear the buffer before they fill it; others (TIFF) may replace
// it, which costs the reservation but changes no byte.
TEST_F(ImageMemory, TheEncoderFillsTheReservedBufferWithoutMovingIt) {
  // Incompressible pixels: the encoded file is about as large as they are.
  cv::Mat image(600, 900, CV_8UC3);
  cv::randu(image, 0, 256);
  const size_t pixel_bytes = image.total() * image.elemSize();
  std::vector<unsigned char> encoded;
  plumo::reserve_in_large_pages(encoded, pixel_bytes + pixel_bytes / 64 + (size_t(64) << 10));
  EXPECT_TRUE(encoded.empty());
  const unsigned char* reserved = encoded.data();
  for (const char* extension : {".png", ".jpg", ".bmp"}) {
    SCOPED_TRACE(extension);
    ASSERT_TRUE(cv::imencode(extension, image, encoded));
    EXPECT_EQ(encoded.data(), reserved) << "the encoder reallocated the buffer";
    EXPECT_GT(encoded.size(), 1000u);
    const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), image.size());
    EXPECT_EQ(decoded.u->currAllocator, plumo::large_page_image_allocator());
  }
}

}  // namespace
