// SPDX-License-Identifier: Apache-2.0
#include "numerics/scratch_area.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <new>

#include "numerics/check.hpp"

namespace plumo {

namespace {

// From this size on the storage is taken in whole 2 MiB pages where the system allows it: a
// worker's patch matrix then costs a few page faults instead of thousands.
constexpr size_t huge_page = size_t(2) << 20;

}  // namespace

void* ScratchArea::bytes(size_t size) {
  if (size > capacity_) {
    // Half as much again as before at least: tiles of a few sizes in turn (corners, edges,
    // interior) then grow it once or twice, and pages never used are never touched.
    size_t chosen = std::max(size, capacity_ + capacity_ / 2);
    PLUMO_ASSERT(size <= static_cast<size_t>(INT_MAX));
    chosen = std::min(chosen, static_cast<size_t>(INT_MAX));
    const size_t alignment = chosen >= huge_page ? huge_page : 64;
    chosen = (chosen + alignment - 1) / alignment * alignment;
    storage_.reset();  // the old contents are not kept: free before allocating
    capacity_ = 0;
    void* storage = std::aligned_alloc(alignment, chosen);
    if (storage == nullptr) throw std::bad_alloc();
    if (alignment == huge_page) madvise(storage, chosen, MADV_HUGEPAGE);  // a hint only
    storage_.reset(storage);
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
