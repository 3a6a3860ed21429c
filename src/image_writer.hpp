// Writing the final image so that the output path only ever holds a complete file.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace plumo {

enum class WriteResult { written, failed };

// Encodes `image` in the format that the path's extension names (default settings), writes
// it to a new temporary file beside the output, flushes it to disk and renames it onto
// `path` (onto the file it links to, when `path` is a symbolic link, so the link stays).
// On failure the temporary file is removed and `path` is untouched.
// Raises cv::Exception when no writer handles the extension.
WriteResult write_image_atomically(const std::string& path, const cv::Mat& image);

}  // namespace plumo
