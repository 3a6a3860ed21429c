// SPDX-License-Identifier: Apache-2.0
// The check by which a denoising run stops when its caller asks it to.
#pragma once

#include <atomic>

#include <plumo/denoise.hpp>

namespace plumo {

// Throws Cancelled once `cancel` (may be null: never) is set.
inline void stop_if_cancelled(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace plumo
