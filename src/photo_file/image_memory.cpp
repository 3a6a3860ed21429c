// SPDX-License-Identifier: Apache-2.0
#include "photo_file/image_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace plumo {

namespace {

constexpr std::size_t large_page = std::size_t(2) << 20;

// Marks, in UMatData::allocatorFlags_, storage taken in large pages (freed with std::free).
constexpr int in_large_pages = 1;

// Asks for large pages on the whole 2 MiB pages inside [data, data + bytes).
void advise_large_pages(void* data, std::size_t bytes) {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + large_page - 1) & ~(large_page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(large_page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// OpenCV's standard allocator in all but where the large matrices' storage comes from.
class LargePageAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; i--) {
      if (step != nullptr) {
        if (data != nullptr && step[i] != cv::Mat::AUTO_STEP) {
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    cv::UMatData* u = new cv::UMatData(this);
    if (data != nullptr) {
      u->data = u->origdata = static_cast<uchar*>(data);
      u->flags |= cv::UMatData::USER_ALLOCATED;
    } else if (total >= large_page) {
      // posix_memalign, as aligned_alloc asks for a whole number of alignments.
      void* storage = nullptr;
      if (posix_memalign(&storage, large_page, total) != 0) {
        delete u;
        throw std::bad_alloc();
      }
      advise_large_pages(storage, total);
      u->data = u->origdata = static_cast<uchar*>(storage);
      u->allocatorFlags_ = in_large_pages;
    } else {
      u->data = u->origdata = static_cast<uchar*>(cv::fastMalloc(total));
    }
    u->size = total;
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return u != nullptr;
  }

  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    CV_Assert(u->urefcount == 0);
    CV_Assert(u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      if (u->allocatorFlags_ == in_large_pages) {
        std::free(u->origdata);
      } else {
        cv::fastFree(u->origdata);
      }
      u->origdata = nullptr;
    }
    delete u;
  }
};

}  // namespace

cv::MatAllocator* large_page_image_allocator() {
  static LargePageAllocator allocator;
  return &allocator;
}

void reserve_in_large_pages(std::vector<unsigned char>& buffer, std::size_t bytes) {
  try {
    buffer.reserve(bytes);
  } catch (const std::bad_alloc&) {
    return;  // where the address space is limited, the buffer grows as the encoder fills it
  }
  advise_large_pages(buffer.data(), buffer.capacity());
}

}  // namespace plumo
