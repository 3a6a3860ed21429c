// SPDX-License-Identifier: Apache-2.0
#include "program/run.hpp"

#include <ctime>
#include <iostream>
#include <vector>

#include <opencv2/core.hpp>

#include <tbb/task_arena.h>

#include "denoiser/cancellation.hpp"
#include "denoiser/tile_scheduler.hpp"
#include "photo_file/alpha_channel.hpp"
#include "photo_file/image_writer.hpp"
#include "photo_file/metadata/photo_metadata.hpp"
#include "photo_file/output_path.hpp"
#include "photo_file/output_verification.hpp"
#include "photo_file/photograph_reader.hpp"
#include "photo_file/printable_text.hpp"
#include "program/caption.hpp"
#include "program/memory_check.hpp"
#include "program/working_scale.hpp"

namespace plumo {

namespace {

// The metadata goes onto the encoded bytes before they reach the file; what could not be
// copied is told once the photograph is written.
void write_output(const std::string& path, const cv::Mat& image, const PhotoMetadata& metadata,
                  const NoticeSink& notice) {
  WriteResult result;
  MetadataReport report;
  const auto add_metadata = [&](std::vector<unsigned char>& encoded) {
    report = add_checked_metadata(metadata, encoded, image);
  };
  try {
    result = write_image_atomically(path, image, add_metadata);
  } catch (const cv::Exception& error) {
    throw RunFailure("error in output!", as_line(error.what()));
  }
  if (result != WriteResult::written) throw RunFailure("cannot write output!");
  if (!report.not_copied.empty()) notice("metadata not copied: " + report.not_copied);
  if (!report.copied_as_it_stands.empty()) notice("metadata copied as it stands: " + report.copied_as_it_stands);
}

// Refuses an output that the write would refuse, before minutes of work, with its messages.
void check_output(const std::string& path) {
  bool writable = false;
  try {
    writable = output_can_be_written(path);
  } catch (const cv::Exception& error) {
    throw RunFailure("error in output!", as_line(error.what()));
  }
  if (!writable) throw RunFailure("cannot write output!");
}

// A photograph that the run cannot take, refused before its pixels are decoded where its
// header tells its size: one halved to nothing, or one whose run needs more memory than there is.
void refuse_what_cannot_run(std::uint64_t width, std::uint64_t height, const RunRequest& request, int threads,
                            const NoticeSink& notice) {
  if (!request.less_blurry && (width < 2 || height < 2)) {
    notice("the photograph is too small to halve: " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; -s enhances it at full size");
    throw RunFailure("");
  }
  const std::string shortfall = memory_shortfall(width, height, threads);
  if (!shortfall.empty()) {
    notice(shortfall);
    throw RunFailure("cannot read input!");
  }
}

// A HEIF file's metadata is what its decoder handed over: the container is read by libheif
// alone, in the decoding process.
PhotoMetadata embedded_metadata(DecodedPhotograph& decoded) {
  EmbeddedMetadata& blocks = decoded.metadata;
  const std::string exif(blocks.exif.begin(), blocks.exif.end());
  const std::string xmp(blocks.xmp.begin(), blocks.xmp.end());
  const std::string icc(blocks.icc.begin(), blocks.icc.end());
  blocks = EmbeddedMetadata();
  return PhotoMetadata::from_embedded(exif, xmp, icc,
                                      decoded.metadata_left_out ? "the HEIF file's metadata blocks are too large to carry" : "");
}

}  // namespace

void run_enhancement(const RunRequest& request, const NoticeSink& program_notice,
                     const std::atomic<bool>* cancel) {
  const std::string named = "plumo: " + printable_text(request.input_path) + ": ";
  const NoticeSink notice = [&](const std::string& reason) { program_notice(named + reason); };
  const int threads = tbb::this_task_arena::max_concurrency();

  DecodedPhotograph decoded;
  PhotoMetadata metadata;
  {
    const PhotographFile input = PhotographFile::open(request.input_path, request.max_pixels, notice);
    const DeclaredSize declared = input.declared_size();
    if (declared.known()) refuse_what_cannot_run(declared.width, declared.height, request, threads, notice);
    check_output(request.output_path);
    // Transparency is kept only where the output can hold it.
    decoded = input.decode(format_stores_alpha(request.output_path), notice);
    if (!declared.known()) {
      refuse_what_cannot_run(static_cast<std::uint64_t>(decoded.colour.cols),
                             static_cast<std::uint64_t>(decoded.colour.rows), request, threads, notice);
    }
    metadata = input.format() == PhotoFormat::heif ? embedded_metadata(decoded)
                                                    : PhotoMetadata::read(input.bytes().data(), input.bytes().size());
  }
  cv::Mat photograph = std::move(decoded.colour);
  cv::Mat alpha = std::move(decoded.alpha);
  const cv::Size photograph_size = photograph.size();

  cv::Mat working = working_image(photograph, request.less_blurry);
  // Each image is released once the next one exists: a large photograph then costs about
  // three decoded copies at the peak instead of four.
  photograph.release();

  cv::Mat result;
  TileControl control;
  control.cancel = cancel;
  TileParameters parameters;
  parameters.print_progress = request.print_progress;
  parameters.control = &control;
  const std::time_t start = std::time(nullptr);
  enhance_image(result, working, parameters);
  const std::time_t end = std::time(nullptr);
  if (request.print_progress) {
    std::cout << "finished in " << std::difftime(end, start) << " seconds" << std::endl;
  }
  working.release();

  cv::Mat final_image = photograph_sized_result(result, photograph_size, request.less_blurry);
  result.release();
  // The caption reads along the bottom of the photograph as its viewer turns it, by the
  // orientation that the output itself carries (none on a format that stores no metadata).
  const int orientation = metadata.displayed_orientation(output_format_of(request.output_path));
  draw_caption(final_image, cv::Scalar(200, 200, 250, 0), orientation);
  if (!alpha.empty()) {
    cv::Mat caption_mask = cv::Mat::zeros(final_image.size(), CV_8UC1);
    draw_caption(caption_mask, cv::Scalar(255), orientation);
    final_image = attach_alpha(final_image, alpha, caption_mask);
    alpha.release();
  }

  stop_if_cancelled(cancel);
  write_output(request.output_path, final_image, metadata, notice);
}

}  // namespace plumo
