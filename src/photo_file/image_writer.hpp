// SPDX-License-Identifier: Apache-2.0
// Writing the final image so that the output path only ever holds a complete file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace plumo {

enum class WriteResult { written, failed };

// Encodes `image` in the format that the extension of the path's last name names, exactly
// (see output_extension; default settings), resolves the output's folder once and holds it
// open (see OutputDestination::resolve: links followed only as the kernel's rule for shared
// folders allows, at every name of the path), and then, all in that folder, whatever is
// renamed meanwhile: writes a new temporary file, gives it the replaced file's owner, group
// and permissions (as far as this user may), flushes it to disk, renames it onto the
// destination (onto the file a followed link points to, so the link stays) and flushes the
// folder, so that the new name survives a power cut once this returns. A folder that could
// not be flushed fails the write before the temporary is made, with `path` untouched.
// Fails without writing anything when the destination holds anything but a regular file (a
// FIFO or a device is never opened), a file marked immutable or append-only, or a link that
// must not be followed, and in a folder marked immutable or append-only.
// The temporary is named after the destination and marked as plumo's, the extension last:
// ".photo_out.png.plumo-XXXXXX.png" beside "photo_out.png", cut to fit one folder entry
// beside a long name. It is registered with the interrupt cleanup from its creation until the
// rename.
// On failure before the rename the temporary file is removed and `path` is untouched; a
// failure to flush the folder after it is a failure too, with the new file in place.
// `edit_encoded`, when given, may change the encoded file's bytes in memory before any of them
// is written (to add metadata, say); what it leaves is what the file holds.
// Raises RunFailure("error in output!", the codec's reason) when no writer handles the
// extension, or the last name has none.
// Safe to call from several threads at once.
using EncodedEdit = std::function<void(std::vector<unsigned char>& encoded)>;
WriteResult write_image_atomically(const std::string& path, const cv::Mat& image,
                                   const EncodedEdit& edit_encoded = nullptr);

// Checks, before any work, what write_image_atomically would refuse at the end: a writer
// for the extension (raising the same RunFailure as the write when there is none), and a
// marked temporary file that can be created beside the destination (it is removed again),
// and the destination, its folder and the links to it as the write would take them, by the
// same resolution. A disk can still fill during the run, and the folder be renamed: the
// write resolves the path again under the same rule.
bool output_can_be_written(const std::string& path);

}  // namespace plumo
