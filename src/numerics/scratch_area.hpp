// SPDX-License-Identifier: Apache-2.0
// Storage for the matrices of one worker that grows to the largest size asked of it and keeps
// that memory until it is destroyed, so that tiles of changing sizes touch no fresh pages.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <opencv2/core.hpp>

#include "numerics/page_storage.hpp"

namespace plumo {

class ScratchArea {
 public:
  // A continuous rows x cols matrix of `type` in this area's storage, 64-byte aligned, with
  // unspecified contents. It stays valid until the next call, which may move the storage.
  cv::Mat matrix(int rows, int cols, int type);

  // The same storage seen as `count` elements of T.
  template <typename T>
  T* elements(size_t count) {
    return static_cast<T*>(bytes(count * sizeof(T)));
  }

  // What the latest call handed out.
  template <typename T>
  const T* data() const {
    return reinterpret_cast<const T*>(storage_.get());
  }

  size_t capacity() const { return capacity_; }

 private:
  void* bytes(size_t size);

  PageStorage storage_;
  size_t capacity_ = 0;
};

}  // namespace plumo
