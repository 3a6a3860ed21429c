// SPDX-License-Identifier: Apache-2.0
#include "numerics/page_storage.hpp"

#include <sys/mman.h>

#include <new>

namespace plumo {

namespace {

constexpr std::size_t huge_page = std::size_t(2) << 20;

}  // namespace

PageStorage take_page_storage(std::size_t& bytes) {
  // Requests from 1 MiB on are 2 MiB aligned and rounded to whole huge pages, smaller ones to 64
  // bytes: 1.5 MiB becomes 2 MiB, 100 bytes become 128.
  const std::size_t alignment = bytes >= huge_page / 2 ? huge_page : 64;
  // std::aligned_alloc needs a size that is a multiple of the alignment; zero bytes still take 64.
  const std::size_t rounded = bytes == 0 ? 64 : (bytes + alignment - 1) / alignment * alignment;
  if (rounded < bytes) throw std::bad_alloc();  // wrapped
  PageStorage storage(std::aligned_alloc(alignment, rounded));
  if (!storage) throw std::bad_alloc();
  if (alignment == huge_page) madvise(storage.get(), rounded, MADV_HUGEPAGE);  // a hint only
  bytes = rounded;
  return storage;
}

}  // namespace plumo
