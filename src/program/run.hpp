// One run of the program on one photograph: read, halve or not, denoise, scale back, caption,
// metadata, atomic write. The program's main and the Python module's enhance_file share it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace plumo {

struct RunRequest {
  std::string input_path;
  std::string output_path;
  bool less_blurry = false;    // -s: enhance at full size
  bool print_progress = true;  // the task count, the per-task lines and "finished in ..."
};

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

// Enhances the photograph at `request.input_path` into `request.output_path`. Returns once the
// output is written; raises RunFailure for a failure the program reports with its message, and
// lets other errors (an OpenCV error in a tile, say) pass. Before a RunFailure or any other
// error nothing of the output path has changed.
void run_enhancement(const RunRequest& request, const NoticeSink& notice);

// OpenCV's error texts end with a line feed of their own; this gives them as one line.
std::string as_line(const char* text);

}  // namespace plumo
