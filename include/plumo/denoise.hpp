// SPDX-License-Identifier: Apache-2.0
// plumo as a library: the denoiser of the plumo program on plain 8-bit pixel buffers. This
// header needs no OpenCV header; <plumo/plumo.hpp> adds the same call on cv::Mat.
//
//   pkg-config --cflags --libs plumo          or, with CMake:
//   find_package(plumo 0.1 REQUIRED)  target_link_libraries(app PRIVATE plumo::plumo)
//
//   #include <plumo/denoise.hpp>
//   plumo::denoise(pixels, width, height, stride, plumo::ChannelOrder::rgb, out, stride);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

// The version of this header; plumo::version() gives the library's, which a program may
// compare with it.
#define PLUMO_VERSION_MAJOR 0
#define PLUMO_VERSION_MINOR 1
#define PLUMO_VERSION_PATCH 0

// What the shared library exports; everything else in it is hidden.
#define PLUMO_API __attribute__((visibility("default")))

namespace plumo {

// "MAJOR.MINOR.PATCH" of the linked library.
PLUMO_API const char* version();

// Thrown by a denoising call whose DenoiseOptions::cancel was set while it ran.
class PLUMO_API Cancelled : public std::runtime_error {
 public:
  Cancelled();
};

// How a call runs; the defaults give the plain call.
struct DenoiseOptions {
  // At most this many worker threads; 0 (or more than the cores the process may run on):
  // every core of the process's CPU set.
  int threads = 0;
  // Set to true, from any thread, to stop the call: no tile starts once it is seen and a
  // running tile stops between its groups of clusters; the call then throws Cancelled and
  // writes nothing. While it stays false the result is the same, bit for bit.
  const std::atomic<bool>* cancel = nullptr;
  // Called once per finished tile with the tiles finished so far and their total, from the
  // worker thread that finished it, one call at a time. What it throws ends the call.
  std::function<void(int finished, int total)> progress;
};

// The layout of one pixel, bytes in memory order. The noise is measured with the channels
// weighed as blue, green and red, so the order matters; a fourth channel (alpha) is copied
// unchanged, a grey photograph is denoised as a colour one of three equal channels.
enum class ChannelOrder { grey, bgr, rgb, bgra, rgba };

// Bytes per pixel of `order`: 1, 3 or 4.
PLUMO_API int channels(ChannelOrder order);

// Removes the noise of a width x height photograph of 8-bit samples whose rows start
// `stride` bytes apart, and writes the denoised photograph, in the same layout, to `output`,
// whose rows start `output_stride` bytes apart. `output` may be `pixels` (same stride) for
// a denoising in place; other overlaps are not allowed. Exactly the pixels of the plumo
// program's tile step (its `-s` run, before the caption); tiles are denoised in parallel.
// Throws std::invalid_argument for a null pointer, a side below 1, or a stride shorter than
// a row; Cancelled as above. Any number of calls may run at once.
PLUMO_API void denoise(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                       ChannelOrder order, std::uint8_t* output, std::size_t output_stride,
                       const DenoiseOptions& options = {});

}  // namespace plumo
