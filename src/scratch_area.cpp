#include "scratch_area.hpp"

#include <algorithm>
#include <climits>

#include "check.hpp"

namespace plumo {

void* ScratchArea::bytes(size_t size) {
  if (size > capacity()) {
    // Half as much again as before at least: tiles of a few sizes in turn (corners, edges,
    // interior) then grow it once or twice, and pages never used are never touched.
    const size_t grown = std::max(size, capacity() + capacity() / 2);
    const size_t chosen = grown <= static_cast<size_t>(INT_MAX) ? grown : size;
    PLUMO_ASSERT(chosen <= static_cast<size_t>(INT_MAX));
    storage_.release();  // the old contents are not kept: free before allocating
    storage_.create(1, static_cast<int>(chosen), CV_8U);
  }
  return storage_.data;
}

cv::Mat ScratchArea::matrix(int rows, int cols, int type) {
  PLUMO_ASSERT(rows >= 0 && cols >= 0);
  const size_t size = static_cast<size_t>(rows) * cols * CV_ELEM_SIZE(type);
  // An empty request still gets an empty header of the right shape.
  if (size == 0) return cv::Mat(rows, cols, type);
  return cv::Mat(rows, cols, type, bytes(size));
}

}  // namespace plumo
