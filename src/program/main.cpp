// SPDX-License-Identifier: Apache-2.0
// plumo: reads a photograph, removes its noise, stamps the caption and writes the result.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "photo_file/image_memory.hpp"
#include "program/interrupt_cleanup.hpp"
#include "program/options.hpp"
#include "program/run.hpp"

namespace {

// Ends the process once the photograph is written or refused. Nothing is left to undo by
// then, and the destructors of the libraries loaded with OpenCV's readers (some hundred of
// them) take 40 to 60 ms, a fifth of a small photograph's run: the streams are flushed and
// the process ends without them.
[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// Fixed thresholds for the C library's allocator, in place of the ones it adapts to the first
// large blocks freed: until one is freed, every block over 128 KiB (a tile's images of
// doubles) is mapped afresh and returned at its free, and costs new pages each tile (512 x 512
// with -s: 1.1 times the wall time). Blocks up to 4 MiB are kept for reuse; larger ones (patch
// matrices, whole images) are still mapped and returned, so that the peak stays as it was
// (24 megapixels: 361 MB against 352 MB, where 32 MiB would keep 496 MB).
void keep_freed_blocks_for_reuse() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
}

// A console that goes away (`plumo ... | head -1`) ends the console, not the run: with SIGPIPE
// ignored a write to it fails (EPIPE) and is dropped, the photograph is still written and the
// status is the run's own.
void outlive_a_closed_console() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace

int main(int argc, char** argv) {
  outlive_a_closed_console();
  keep_freed_blocks_for_reuse();
  plumo::install_interrupt_cleanup();
  cv::Mat::setDefaultAllocator(plumo::large_page_image_allocator());
  // OpenCV's own warnings (a missing file, say) would repeat what our messages say.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const plumo::Options options = plumo::parse_options(argc, argv);
  plumo::check_options(options);
  plumo::RunRequest request;
  request.input_path = options.input_path;
  request.output_path = options.output_path;
  request.less_blurry = options.less_blurry;
  const auto print_notice = [](const std::string& line) { std::cerr << line << std::endl; };
  try {
    plumo::run_enhancement(request, print_notice);
    finish(0);
  } catch (const plumo::RunFailure& failure) {
    if (!failure.detail().empty()) std::cout << failure.detail() << std::endl;
    if (!failure.message().empty()) std::cout << failure.message() << std::endl;
    finish(1);
  } catch (const std::exception& error) {
    // cv::Exception included: reading, scaling, a tile task or the caption failed.
    std::cerr << plumo::as_line(error.what()) << std::endl;
    std::cerr << "plumo: the photograph could not be enhanced" << std::endl;
  }
  finish(1);
}
