// SPDX-License-Identifier: Apache-2.0
// plumo as a library: the denoiser of the plumo program, for use from other programs. A
// program that uses this header links OpenCV too (pkg-config --libs plumo opencv4);
// <plumo/denoise.hpp> alone needs no OpenCV.
//
//   find_package(plumo 0.1 REQUIRED)
//   find_package(OpenCV REQUIRED core)
//   target_link_libraries(app PRIVATE plumo::plumo ${OpenCV_LIBS})
//
//   #include <plumo/plumo.hpp>
//   cv::Mat clean = plumo::denoise(cv::imread("photo.jpg"));
#pragma once

#include <opencv2/core.hpp>

#include <plumo/denoise.hpp>

namespace plumo {

// Removes the noise of an 8-bit BGR photograph (CV_8UC3, as cv::imread gives it) and returns
// the denoised photograph, of the same size and type: exactly the pixels that the plumo
// program's tile step gives for it (the program's `-s` run, before its caption). Noise is
// measured in the photograph itself; nothing else is to be set. Tiles are denoised in
// parallel on every core (oneTBB). Nothing is printed, but for the decomposition's rare
// notice "No convergence in SVD" on standard output. Any number of calls may run at once.
// Throws std::invalid_argument for an empty photograph or one of another type.
PLUMO_API cv::Mat denoise(const cv::Mat& photo);

// The same with threads, cancellation and progress (see DenoiseOptions).
PLUMO_API cv::Mat denoise(const cv::Mat& photo, const DenoiseOptions& options);

}  // namespace plumo
