// SPDX-License-Identifier: Apache-2.0
// Calls the installed library on a plain buffer: <plumo/denoise.hpp> needs no OpenCV header,
// and this program is built where none can be found.
#include <plumo/denoise.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#if __has_include(<opencv2/core.hpp>)
#error "this consumer must build without OpenCV's headers"
#endif

int main() {
  // Each row is 264 bytes, 8 more than its 256 pixel bytes, so the call must follow the stride
  // rather than assume packed rows.
  const int width = 64, height = 48, stride = width * 4 + 8;
  std::vector<std::uint8_t> photo(static_cast<std::size_t>(height) * stride);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(128.0, 20.0);
  // The padding and alpha bytes are filled with noise too, which makes the alpha comparison below
  // meaningful.
  for (std::uint8_t& byte : photo) byte = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, noise(random))));
  std::vector<std::uint8_t> out(photo.size(), 0);

  int tiles = 0;
  plumo::DenoiseOptions options;
  options.threads = 2;
  // The callback only counts its calls; at 64 x 48 the photograph is expected to come through as
  // exactly one tile.
  options.progress = [&tiles](int, int) { ++tiles; };
  plumo::denoise(photo.data(), width, height, stride, plumo::ChannelOrder::rgba, out.data(), stride, options);
  bool changed = false;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * stride + 4 * x;
      // Alpha must pass through unchanged, while at least one red byte must differ from the input.
      if (out[at + 3] != photo[at + 3]) {
        std::puts("alpha changed");
        return 1;
      }
      changed = changed || out[at] != photo[at];
    }
  }
  if (!changed || tiles != 1) {
    std::puts("not denoised");
    return 1;
  }
  // The flag is already set before the call, so denoise must throw Cancelled rather than return.
  const std::atomic<bool> stop{true};
  options.cancel = &stop;
  try {
    plumo::denoise(photo.data(), width, height, stride, plumo::ChannelOrder::rgba, out.data(), stride, options);
    std::puts("not cancelled");
    return 1;
  } catch (const plumo::Cancelled&) {
  }
  std::printf("plumo %s denoised %dx%d RGBA\n", plumo::version(), width, height);
  return 0;
}
