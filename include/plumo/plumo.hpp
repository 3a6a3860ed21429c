// plumo as a library: the denoiser of the plumo program, for use from other programs.
//
//   find_package(plumo 0.1 REQUIRED)
//   target_link_libraries(app PRIVATE plumo::core)
//
//   #include <plumo/plumo.hpp>
//   cv::Mat clean = plumo::denoise(cv::imread("photo.jpg"));
#pragma once

#include <opencv2/core.hpp>

// The version of this header; plumo::version() gives the library's, which a program may
// compare with it.
#define PLUMO_VERSION_MAJOR 0
#define PLUMO_VERSION_MINOR 1
#define PLUMO_VERSION_PATCH 0

namespace plumo {

// "MAJOR.MINOR.PATCH" of the linked library.
const char* version();

// Removes the noise of an 8-bit BGR photograph (CV_8UC3, as cv::imread gives it) and returns
// the denoised photograph, of the same size and type: exactly the pixels that the plumo
// program's tile step gives for it (the program's `-s` run, before its caption). Noise is
// measured in the photograph itself; nothing else is to be set. Tiles are denoised in
// parallel on every core (oneTBB). Nothing is printed, but for the decomposition's rare
// notice "No convergence in SVD" on standard output. Any number of calls may run at once.
// Throws std::invalid_argument for an empty photograph or one of another type.
cv::Mat denoise(const cv::Mat& photo);

}  // namespace plumo
