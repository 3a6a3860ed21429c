// SPDX-License-Identifier: Apache-2.0
// Scratch areas: a worker's storage keeps its memory for smaller requests and grows for larger.
// Array blocks: a record's arrays in one zero-filled allocation, whole 2 MiB pages when large.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "numerics/page_storage.hpp"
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

TEST(PageStorage, IsTakenInWholeLargePagesFromHalfALargePageOn) {
  constexpr std::size_t large_page = std::size_t(2) << 20;
  const struct {
    std::size_t asked, taken, alignment;
  } cases[] = {
      {0, 64, 64},  {1, 64, 64},  {65, 128, 64}, {large_page / 2 - 1, large_page / 2, 64},
      {large_page / 2, large_page, large_page},  {large_page + 1, 2 * large_page, large_page},
  };
  for (const auto& c : cases) {
    std::size_t bytes = c.asked;
    const plumo::PageStorage storage = plumo::take_page_storage(bytes);
    EXPECT_EQ(bytes, c.taken) << c.asked;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(storage.get()) % c.alignment, 0u) << c.asked;
    std::memset(storage.get(), 1, bytes);  // all of it is the caller's (the sanitizers check)
  }
}

TEST(ArrayBlock, GivesEveryArrayAZeroedAlignedPlaceOfItsOwnInTheOrderNamed) {
  struct Record {
    double* wide = nullptr;
    int32_t* none = nullptr;
    uint8_t* odd = nullptr;
    float* large = nullptr;
    plumo::ArrayBlock arrays;
  };
  for (const std::size_t large : {std::size_t(10), std::size_t(300000)}) {
    {  // dirty memory first, which the block may be handed again
      std::size_t bytes = large * sizeof(float) + 4096;
      const plumo::PageStorage dirty = plumo::take_page_storage(bytes);
      std::memset(dirty.get(), 0xAB, bytes);
    }
    Record r;
    r.arrays.allocate([&r, large](auto& carve) {
      carve(r.wide, 9);
      carve(r.none, 0);
      carve(r.odd, 3);
      carve(r.large, large);
    });
    const uintptr_t at[] = {
        reinterpret_cast<uintptr_t>(r.wide), reinterpret_cast<uintptr_t>(r.none),
        reinterpret_cast<uintptr_t>(r.odd), reinterpret_cast<uintptr_t>(r.large)};
    const uintptr_t ends[] = {at[0] + 9 * sizeof(double), at[1] + 1, at[2] + 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(at[i] % 64, 0u) << i;
    for (int i = 0; i < 3; ++i) EXPECT_LE(ends[i], at[i + 1]) << i;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r.wide[i], 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.odd[i], 0);
    for (std::size_t i = 0; i < large; ++i) ASSERT_EQ(r.large[i], 0.0f) << i;
    r.large[large - 1] = 1.0f;  // the last array reaches its end inside the block
  }
}

}  // namespace
