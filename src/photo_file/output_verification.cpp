#include "photo_file/output_verification.hpp"

#include <cstring>
#include <exception>

#include <opencv2/imgcodecs.hpp>

#include "photo_file/metadata/photo_metadata.hpp"
#include "photo_file/photo_format.hpp"

namespace plumo {

namespace {

// JPEG always; WebP when its image chunk is the lossy "VP8 " one (after an optional "VP8X").
bool is_lossy(const std::vector<unsigned char>& encoded) {
  const PhotoFormat format = photo_format_of(encoded.data(), encoded.size());
  if (format == PhotoFormat::jpeg) return true;
  if (format != PhotoFormat::webp) return false;
  size_t at = 12;
  while (at + 8 <= encoded.size()) {
    const unsigned char* chunk = &encoded[at];
    if (std::memcmp(chunk, "VP8 ", 4) == 0) return true;
    if (std::memcmp(chunk, "VP8L", 4) == 0) return false;
    const size_t length = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (size_t(chunk[7]) << 24);
    if (length > encoded.size() - at - 8) break;
    at += 8 + length + (length & 1);
  }
  return true;  // unknown: only the size and channels can be asked
}

// The eight ways an orientation tag can ask a reader to turn the pixels.
cv::Mat oriented(const cv::Mat& image, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(image, out, 1); break;
    case 3: cv::flip(image, out, -1); break;
    case 4: cv::flip(image, out, 0); break;
    case 5: cv::transpose(image, out); break;
    case 6: cv::transpose(image, out); cv::flip(out, out, 1); break;
    case 7: cv::transpose(image, out); cv::flip(out, out, -1); break;
    case 8: cv::transpose(image, out); cv::flip(out, out, 0); break;
    default: out = image; break;
  }
  return out;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

bool encoded_gives_pixels(const std::vector<unsigned char>& encoded, const cv::Mat& meant) try {
  const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
  if (decoded.empty() || decoded.channels() != meant.channels() || decoded.depth() != meant.depth()) {
    return false;
  }
  const bool lossy = is_lossy(encoded);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const cv::Size size = orientation >= 5 ? cv::Size(meant.rows, meant.cols) : meant.size();
    if (decoded.size() != size) continue;
    if (lossy) return true;
    if (same_pixels(decoded, oriented(meant, orientation))) return true;
  }
  return false;
} catch (const std::exception&) {
  return false;
}

std::string add_checked_metadata(const PhotoMetadata& metadata, std::vector<unsigned char>& encoded,
                                 const cv::Mat& image) {
  // Nothing to put in: the bytes stay as they are, and no copy of them is kept for nothing.
  if (!metadata.carries_anything()) return metadata.apply_to(encoded, image.size());
  std::vector<unsigned char> plain = encoded;
  std::string reason = metadata.apply_to(encoded, image.size());
  if (encoded == plain || encoded_gives_pixels(encoded, image)) return reason;
  encoded.swap(plain);
  return "the metadata made the output unreadable: written without it";
}

}  // namespace plumo
