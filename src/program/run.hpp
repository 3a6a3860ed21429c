// SPDX-License-Identifier: Apache-2.0
// One run of the program on one photograph: read, halve or not, denoise, scale back, caption,
// metadata, atomic write. The program's main and the Python module's enhance_file share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "photo_file/photograph_reader.hpp"
#include "photo_file/run_failure.hpp"

namespace plumo {

struct RunRequest {
  std::string input_path;
  std::string output_path;
  bool less_blurry = false;    // -s: enhance at full size
  bool print_progress = true;  // the task count, the per-task lines and "finished in ..."
  // A photograph declaring more pixels is refused before it is decoded.
  std::uint64_t max_pixels = default_max_pixels;
};

// Enhances the photograph at `request.input_path` into `request.output_path`. Returns once the
// output is written; raises RunFailure for a failure the program reports with its message, and
// lets other errors (an OpenCV error in a tile, say) pass. Before a RunFailure or any other
// error nothing of the output path has changed. Every line given to `notice` names the
// photograph: "plumo: PATH: reason". Once `cancel` (may be null) is set the run
// stops between tiles, or before the write, with Cancelled, and the output path stays as it was.
void run_enhancement(const RunRequest& request, const NoticeSink& notice,
                     const std::atomic<bool>* cancel = nullptr);

}  // namespace plumo
