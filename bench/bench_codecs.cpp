// SPDX-License-Identifier: Apache-2.0
// Decoding and encoding of a small, a 512 x 512 and a 2000 x 2000 photograph in memory, JPEG and
// PNG, through the codecs module and through OpenCV's image codecs (the same pixels and bytes
// either way; the module compresses a PNG of a megabyte and more on every core).
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "photo_file/codecs/image_codecs.hpp"

namespace {

// A photograph-like image: noise over smooth colours.
cv::Mat photograph(int size) {
  cv::Mat image(size, size, CV_8UC3);
  cv::randn(image, cv::Scalar(110, 120, 130), cv::Scalar(40, 40, 40));
  cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
  cv::Mat noise(size, size, CV_8UC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(6));
  return image + noise;
}

const char* extension_of(int format) { return format == 0 ? ".jpg" : ".png"; }

void decode_direct(benchmark::State& state) {
  std::vector<unsigned char> bytes;
  cv::imencode(extension_of(static_cast<int>(state.range(1))), photograph(static_cast<int>(state.range(0))), bytes);
  cv::Mat image;
  for (auto _ : state) {
    plumo::decode_photograph(bytes.data(), bytes.size(), plumo::DecodedChannels::colour, std::uint64_t(1) << 28, image);
    benchmark::DoNotOptimize(image.data);
  }
}

void decode_opencv(benchmark::State& state) {
  std::vector<unsigned char> bytes;
  cv::imencode(extension_of(static_cast<int>(state.range(1))), photograph(static_cast<int>(state.range(0))), bytes);
  for (auto _ : state) {
    cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    benchmark::DoNotOptimize(image.data);
  }
}

void encode_direct(benchmark::State& state) {
  const cv::Mat image = photograph(static_cast<int>(state.range(0)));
  std::vector<unsigned char> bytes;
  std::string error;
  for (auto _ : state) {
    plumo::encode_image(extension_of(static_cast<int>(state.range(1))), image, bytes, error);
    benchmark::DoNotOptimize(bytes.data());
  }
}

void encode_opencv(benchmark::State& state) {
  const cv::Mat image = photograph(static_cast<int>(state.range(0)));
  std::vector<unsigned char> bytes;
  for (auto _ : state) {
    cv::imencode(extension_of(static_cast<int>(state.range(1))), image, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}

// Arguments: the side in pixels, then 0 for JPEG or 1 for PNG.
#define PLUMO_CODEC_SIZES ArgsProduct({{16, 512, 2000}, {0, 1}})->ArgNames({"side", "png"})
BENCHMARK(decode_direct)->PLUMO_CODEC_SIZES;
BENCHMARK(decode_opencv)->PLUMO_CODEC_SIZES;
BENCHMARK(encode_direct)->PLUMO_CODEC_SIZES;
BENCHMARK(encode_opencv)->PLUMO_CODEC_SIZES;

}  // namespace

BENCHMARK_MAIN();
