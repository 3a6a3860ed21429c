// SPDX-License-Identifier: Apache-2.0
// Scratch areas: a worker's storage keeps its memory for smaller requests and grows for larger.
#include <gtest/gtest.h>

#include <cstdint>

#include "numerics/scratch_area.hpp"

namespace {

TEST(ScratchArea, KeepsItsStorageForSmallerRequestsAndGrowsForLarger) {
  plumo::ScratchArea area;
  const cv::Mat first = area.matrix(100, 300, CV_64F);
  ASSERT_EQ(first.size(), cv::Size(300, 100));
  ASSERT_EQ(first.type(), CV_64FC1);
  ASSERT_TRUE(first.isContinuous());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first.data) % 64, 0u);
  const uchar* storage = first.data;

  // Smaller, and of another type: the same memory, no new pages.
  const cv::Mat smaller = area.matrix(50, 7, CV_32S);
  EXPECT_EQ(smaller.data, storage);
  EXPECT_EQ(smaller.size(), cv::Size(7, 50));
  EXPECT_EQ(area.elements<double>(100 * 300), reinterpret_cast<const double*>(storage));

  const cv::Mat larger = area.matrix(101, 300, CV_64F);
  EXPECT_GE(area.capacity(), 101u * 300 * sizeof(double));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(larger.data) % 64, 0u);
  larger.row(100).setTo(1.0);  // the whole matrix is writable (the sanitizers check the bound)
  EXPECT_EQ(area.data<double>(), larger.ptr<double>());
  // It grew by half at least, so the next slightly larger request keeps the same storage.
  EXPECT_GE(area.capacity(), 150u * 300 * sizeof(double));
  const cv::Mat edge = area.matrix(140, 300, CV_64F);
  EXPECT_EQ(edge.data, larger.data);
}

TEST(ScratchArea, EmptyRequestsGiveEmptyMatricesOfTheirShape) {
  plumo::ScratchArea area;
  const cv::Mat none = area.matrix(0, 300, CV_64F);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.cols, 300);
  EXPECT_EQ(area.capacity(), 0u);
}

}  // namespace
