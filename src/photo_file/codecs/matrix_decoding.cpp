// SPDX-License-Identifier: Apache-2.0
// The decoding into a cv::Mat allocated for it, apart from the codecs' own file: a program that
// decodes into a buffer of its own (plumo-decode) then links nothing of OpenCV.
#include "photo_file/codecs/image_codecs.hpp"

namespace plumo {

DecodeOutcome decode_photograph(const unsigned char* bytes, std::size_t size, DecodedChannels channels,
                                std::uint64_t max_pixels, cv::Mat& image) {
  image.release();
  DecodeOutcome outcome = decode_photograph(bytes, size, channels, max_pixels, [&image](const ImageShape& shape) {
    image.create(shape.height, shape.width, CV_8UC(shape.channels));
    return PixelDestination{image.data, image.step[0]};
  });
  if (outcome.status != DecodeStatus::decoded) image.release();
  return outcome;
}

}  // namespace plumo
