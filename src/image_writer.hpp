// Writing the final image so that the output path only ever holds a complete file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace plumo {

enum class WriteResult { written, failed };

// Encodes `image` in the format that the path's extension names (default settings), writes
// it to a new temporary file beside the output, flushes it to disk and renames it onto
// `path` (onto the file it links to, when `path` is a symbolic link, so the link stays).
// On failure the temporary file is removed and `path` is untouched.
// `edit_encoded`, when given, may change the encoded file's bytes in memory before any of them
// is written (to add metadata, say); what it leaves is what the file holds.
// Raises cv::Exception when no writer handles the extension.
using EncodedEdit = std::function<void(std::vector<unsigned char>& encoded)>;
WriteResult write_image_atomically(const std::string& path, const cv::Mat& image,
                                   const EncodedEdit& edit_encoded = nullptr);

}  // namespace plumo
