// plumo: reads a photograph, removes its noise, stamps the caption and writes the result.
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "denoiser/tile_scheduler.hpp"
#include "program/alpha_channel.hpp"
#include "program/image_writer.hpp"
#include "program/interrupt_cleanup.hpp"
#include "program/metadata.hpp"
#include "program/options.hpp"

namespace {

constexpr const char* caption = "www.plumo.photo";

[[noreturn]] void fail(const char* message) {
  std::cout << message << std::endl;
  std::exit(1);
}

// OpenCV's error texts end with a line feed of their own; print them as one line.
std::string as_line(const char* text) {
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

cv::Mat read_photograph(const char* path) {
  try {
    return cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception& error) {
    // A header beyond the decoder's size limit: as unreadable as a broken file.
    std::cerr << as_line(error.what()) << std::endl;
    return cv::Mat();
  }
}

// Draws the caption at its place, which follows from the image's size.
void draw_caption(cv::Mat& image, const cv::Scalar& colour) {
  const cv::Point origin(image.cols / 2 - 100, image.rows - 50);
  cv::putText(image, caption, origin, cv::FONT_HERSHEY_COMPLEX_SMALL, 1.0, colour, 2, cv::LINE_AA,
              false);
}

// The metadata goes onto the encoded bytes before they reach the file; what could not be
// copied is told once the photograph is written.
void write_output(const char* path, const cv::Mat& image, const plumo::PhotoMetadata& metadata) {
  plumo::WriteResult result;
  std::string not_copied;
  const auto add_metadata = [&](std::vector<unsigned char>& encoded) {
    not_copied = metadata.apply_to(encoded, image.size());
  };
  try {
    result = plumo::write_image_atomically(path, image, add_metadata);
  } catch (const cv::Exception& error) {
    std::cout << as_line(error.what()) << std::endl;
    fail("error in output!");
  }
  if (result != plumo::WriteResult::written) fail("cannot write output!");
  if (!not_copied.empty()) std::cerr << "plumo: metadata not copied: " << not_copied << std::endl;
}

// Refuses an output that the write would refuse, before minutes of work, with its messages.
void check_output(const char* path) {
  bool writable = false;
  try {
    writable = plumo::output_can_be_written(path);
  } catch (const cv::Exception& error) {
    std::cout << as_line(error.what()) << std::endl;
    fail("error in output!");
  }
  if (!writable) fail("cannot write output!");
}

int run(const plumo::Options& options) {
  cv::Mat photograph = read_photograph(options.input_path);
  if (photograph.empty()) fail("cannot read input!");
  check_output(options.output_path);
  const cv::Size photograph_size = photograph.size();
  // Transparency is kept only where the output can hold it.
  cv::Mat alpha;
  if (plumo::format_stores_alpha(options.output_path)) {
    alpha = plumo::read_alpha_channel(options.input_path, photograph);
  }
  const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::read(options.input_path);

  cv::Mat working;
  if (options.less_blurry) {
    working = photograph.clone();
  } else {
    cv::resize(photograph, working, cv::Size(0, 0), 0.5, 0.5, cv::INTER_LINEAR);
  }
  // Each image is released once the next one exists: a large photograph then costs about
  // three decoded copies at the peak instead of four.
  photograph.release();

  cv::Mat result;
  const std::time_t start = std::time(nullptr);
  plumo::enhance_image(result, working);
  const std::time_t end = std::time(nullptr);
  std::cout << "finished in " << std::difftime(end, start) << " seconds" << std::endl;
  working.release();

  // Back to the photograph's own size: for even sides the factor is exactly 2.
  cv::Mat final_image;
  if (options.less_blurry) {
    final_image = result.clone();
  } else {
    cv::resize(result, final_image, photograph_size, 0, 0, cv::INTER_LINEAR);
  }
  result.release();
  draw_caption(final_image, cv::Scalar(200, 200, 250, 0));
  if (!alpha.empty()) {
    cv::Mat caption_mask = cv::Mat::zeros(final_image.size(), CV_8UC1);
    draw_caption(caption_mask, cv::Scalar(255));
    final_image = plumo::attach_alpha(final_image, alpha, caption_mask);
    alpha.release();
  }

  write_output(options.output_path, final_image, metadata);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plumo::install_interrupt_cleanup();
  // OpenCV's own warnings (a missing file, say) would repeat what our messages say.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const plumo::Options options = plumo::parse_options(argc, argv);
  plumo::check_options(options);
  try {
    return run(options);
  } catch (const std::exception& error) {
    // cv::Exception included: reading, scaling, a tile task or the caption failed.
    std::cerr << as_line(error.what()) << std::endl;
    std::cerr << "plumo: the photograph could not be enhanced" << std::endl;
  }
  return 1;
}
