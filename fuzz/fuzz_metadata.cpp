// SPDX-License-Identifier: Apache-2.0
// Fuzzes the metadata road of a run: the bytes are the photograph's file, whose metadata
// PhotoMetadata::read takes from memory (only for the formats whose metadata the program copies, told by
// the program's own signature check, as the run hands them over), and that metadata goes onto
// a small image encoded as JPEG, PNG, TIFF and WebP with apply_to. Every output must still
// decode to the pixels meant: exactly for PNG and TIFF, the same size and channels for JPEG
// and WebP. OpenCV's TIFF reader turns the pixels by the file's orientation tag, which the
// copy keeps, so a TIFF may give the pixels in any of the eight orientations.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo_file/metadata/photo_metadata.hpp"
#include "photo_file/photo_format.hpp"

namespace {

// A small image with distinct pixels, so that a decoder that lost or shifted any shows it.
cv::Mat make_pixels() {
  cv::Mat image(12, 20, CV_8UC3);
  for (int r = 0; r < image.rows; ++r) {
    for (int c = 0; c < image.cols; ++c) {
      image.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>(r * 20), static_cast<uchar>(c * 12),
                                            static_cast<uchar>(200 - r * 5 - c * 3));
    }
  }
  return image;
}

// The image in each of the eight orientations that an orientation tag names.
std::vector<cv::Mat> orientations_of(const cv::Mat& image) {
  std::vector<cv::Mat> all;
  cv::Mat transposed;
  cv::transpose(image, transposed);
  const cv::Mat& upright = image;
  for (const cv::Mat* base : {&upright, static_cast<const cv::Mat*>(&transposed)}) {
    all.push_back(*base);
    for (int flip : {0, 1, -1}) {
      cv::Mat flipped;
      cv::flip(*base, flipped, flip);
      all.push_back(flipped);
    }
  }
  return all;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

[[noreturn]] void fail(const char* extension, const char* what, const std::string& reason) {
  std::fprintf(stderr, "fuzz_metadata: %s output: %s (apply_to said \"%s\")\n", extension, what,
               reason.c_str());
  std::abort();
}

bool metadata_is_copied_from(plumo::PhotoFormat format) {
  return format == plumo::PhotoFormat::jpeg || format == plumo::PhotoFormat::png ||
         format == plumo::PhotoFormat::tiff || format == plumo::PhotoFormat::webp;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!metadata_is_copied_from(plumo::photo_format_of(data, size))) return 0;
  // In this process: a fault must reach the sanitizers, not end a sandboxed child quietly.
  plumo::SandboxLimits in_process;
  in_process.isolated = false;
  const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(data, size, in_process);
  if (metadata.empty()) return 0;

  static const cv::Mat pixels = make_pixels();
  for (const char* extension : {".jpg", ".png", ".tiff", ".webp"}) {
    std::vector<unsigned char> encoded;
    if (!cv::imencode(extension, pixels, encoded)) fail(extension, "the encoder failed", "");
    const std::string reason = metadata.apply_to(encoded, pixels.size(), in_process).not_copied;
    if (encoded.empty()) fail(extension, "apply_to left no bytes", reason);

    cv::Mat decoded;
    try {
      decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception& error) {
      fail(extension, error.what(), reason);
    }
    if (decoded.empty()) fail(extension, "the output no longer decodes", reason);
    if (decoded.type() != pixels.type()) fail(extension, "the output decodes to another type", reason);
    if (std::string(extension) == ".tiff") {
      static const std::vector<cv::Mat> turned = orientations_of(pixels);
      bool found = false;
      for (const cv::Mat& candidate : turned) found = found || same_pixels(decoded, candidate);
      if (!found) fail(extension, "the output decodes to other pixels", reason);
    } else if (std::string(extension) == ".png") {
      if (!same_pixels(decoded, pixels)) fail(extension, "the output decodes to other pixels", reason);
    } else if (decoded.size() != pixels.size()) {
      fail(extension, "the output decodes to another size", reason);
    }
  }
  return 0;
}
