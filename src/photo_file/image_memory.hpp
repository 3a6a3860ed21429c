// SPDX-License-Identifier: Apache-2.0
// Storage of the run's large images in 2 MiB pages. Memory that a process touches for the
// first time costs the kernel a fault and a cleared page per 4 KiB; the decoded photograph,
// the result and the encoded file are touched by one thread while the others wait, so their
// pages are taken 2 MiB at a time where the system allows it (a hint only: the pixels and
// the bytes are the same either way).
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace plumo {

// OpenCV's matrix allocator with large matrices (2 MiB and more) in 2 MiB pages, the others
// as OpenCV allocates them. Installed once for the whole run, before its first image.
cv::MatAllocator* large_page_image_allocator();

// Reserves room for `bytes` in `buffer` (which stays empty) with its whole 2 MiB pages
// asked for in one piece each: an encoder that fills it then grows it no more. Without the
// room, reserves nothing.
void reserve_in_large_pages(std::vector<unsigned char>& buffer, std::size_t bytes);

}  // namespace plumo
