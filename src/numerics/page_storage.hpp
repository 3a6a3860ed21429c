// SPDX-License-Identifier: Apache-2.0
// Storage for a worker's arrays, taken in whole 2 MiB pages from half such a page on, where
// the system allows it: a fresh page costs a fault and a cleared page (about 13 us apiece on
// a virtual machine), so a k-means record of a megabyte costs one fault instead of hundreds.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace plumo {

struct FreeStorage {
  void operator()(void* p) const { std::free(p); }
};
using PageStorage = std::unique_ptr<void, FreeStorage>;

// At least `bytes`, 64-byte aligned, contents unspecified; `bytes` becomes what was taken.
// Throws std::bad_alloc.
PageStorage take_page_storage(std::size_t& bytes);

// Arrays of one record in one zero-filled allocation. `lay_out(carve)` names every array
// of the record once, in the same order each time, as carve(pointer, count); it is called
// once to add up the sizes and once to set the pointers, each array 64-byte aligned.
class ArrayBlock {
 public:
  template <typename LayOut>
  void allocate(LayOut&& lay_out) {
    Carver counting;
    lay_out(counting);
    std::size_t bytes = counting.offset;
    storage_ = take_page_storage(bytes);
    std::memset(storage_.get(), 0, counting.offset);
    Carver placing;
    placing.base = static_cast<unsigned char*>(storage_.get());
    lay_out(placing);
  }

 private:
  struct Carver {
    unsigned char* base = nullptr;  // null while the sizes are added up
    std::size_t offset = 0;
    template <typename T>
    void operator()(T*& array, std::size_t count) {
      array = base == nullptr ? nullptr : reinterpret_cast<T*>(base + offset);
      // An empty array still gets a place of its own, so no two arrays share an address.
      const std::size_t bytes = count == 0 ? 64 : (count * sizeof(T) + 63) / 64 * 64;
      offset += bytes;
    }
  };
  PageStorage storage_;
};

}  // namespace plumo
