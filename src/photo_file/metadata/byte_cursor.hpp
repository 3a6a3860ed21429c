// SPDX-License-Identifier: Apache-2.0
// Bytes in memory read in order from their start, for the walks over a JPEG's segments and a
// PNG's chunks: each read or skip past the end fails and leaves the cursor at the end.
#pragma once

#include <cstddef>
#include <cstring>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

class ByteCursor {
 public:
  ByteCursor(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  bool read(unsigned char* out, size_t count) {
    if (count > size_ - at_) return fail();
    if (count > 0) std::memcpy(out, data_ + at_, count);
    at_ += count;
    return true;
  }
  bool read(Bytes& out, size_t count) {
    if (count > size_ - at_) return fail();
    out.assign(data_ + at_, data_ + at_ + count);
    at_ += count;
    return true;
  }
  // The bytes from the cursor on; read them only within what a following skip allowed.
  const unsigned char* here() const { return data_ + at_; }
  bool skip(size_t count) {
    if (count > size_ - at_) return fail();
    at_ += count;
    return true;
  }

 private:
  bool fail() {
    at_ = size_;
    return false;
  }
  const unsigned char* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace metadata_detail
}  // namespace plumo
