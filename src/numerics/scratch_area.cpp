// SPDX-License-Identifier: Apache-2.0
#include "numerics/scratch_area.hpp"

#include <algorithm>
#include <climits>
#include <new>

#include "numerics/check.hpp"

namespace plumo {

void* ScratchArea::bytes(size_t size) {
  if (size > capacity_) {
    // Half as much again as before at least: tiles of a few sizes in turn (corners, edges,
    // interior) then grow it once or twice, and pages never used are never touched.
    size_t chosen = std::max(size, capacity_ + capacity_ / 2);
    PLUMO_ASSERT(size <= static_cast<size_t>(INT_MAX));
    chosen = std::min(chosen, static_cast<size_t>(INT_MAX));
    storage_.reset();  // the old contents are not kept: free before allocating
    capacity_ = 0;
    storage_ = take_page_storage(chosen);
    capacity_ = chosen;
  }
  return storage_.get();
}

cv::Mat ScratchArea::matrix(int rows, int cols, int type) {
  PLUMO_ASSERT(rows >= 0 && cols >= 0);
  const size_t size = static_cast<size_t>(rows) * cols * CV_ELEM_SIZE(type);
  // An empty request still gets an empty header of the right shape.
  if (size == 0) return cv::Mat(rows, cols, type);
  return cv::Mat(rows, cols, type, bytes(size));
}

}  // namespace plumo
