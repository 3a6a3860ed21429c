// The library's public entry: the program's tile step, with nothing printed.
#include <plumo/plumo.hpp>

#include <stdexcept>
#include <string>

#include "denoiser/tile_scheduler.hpp"

#define PLUMO_STRINGIFY_(x) #x
#define PLUMO_STRINGIFY(x) PLUMO_STRINGIFY_(x)

namespace plumo {

const char* version() {
  return PLUMO_STRINGIFY(PLUMO_VERSION_MAJOR) "." PLUMO_STRINGIFY(PLUMO_VERSION_MINOR) "." PLUMO_STRINGIFY(
      PLUMO_VERSION_PATCH);
}

cv::Mat denoise(const cv::Mat& photo) {
  if (photo.empty()) {
    throw std::invalid_argument("plumo::denoise: the photograph is empty");
  }
  const std::string expected = "plumo::denoise: expected an 8-bit 3-channel BGR photograph (CV_8UC3), got ";
  if (photo.dims != 2) {
    throw std::invalid_argument(expected + "a " + std::to_string(photo.dims) + "-dimensional array");
  }
  if (photo.type() != CV_8UC3) {
    throw std::invalid_argument(expected + cv::typeToString(photo.type()));
  }
  TileParameters parameters;
  parameters.print_progress = false;
  cv::Mat denoised;
  enhance_image(denoised, photo, parameters);
  return denoised;
}

}  // namespace plumo
