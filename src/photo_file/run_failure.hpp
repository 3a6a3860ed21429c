// SPDX-License-Identifier: Apache-2.0
// How the steps around the photograph's file report: a failure the program prints with its
// fixed line, and the notices that end nothing.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace plumo {

// A failure that the run reports: `message()` is the program's fixed line ("cannot read
// input!", "cannot write output!", "error in output!"), `detail()` the library's own text that
// the program prints on the line before it, when there is one.
class RunFailure : public std::runtime_error {
 public:
  explicit RunFailure(const std::string& message, std::string detail = "")
      : std::runtime_error(message), detail_(std::move(detail)) {}
  std::string message() const { return what(); }
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Receives the run's diagnostic lines, each without its line feed: what the program prints on
// standard error ("plumo: metadata not copied: ..."). They end nothing.
using NoticeSink = std::function<void(const std::string& line)>;

// OpenCV's error texts end with a line feed of their own; this gives them as one line.
std::string as_line(const char* text);

}  // namespace plumo
