// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/jpeg_codec.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <jerror.h>

namespace plumo {

namespace {

// An image of rows and columns with its pixels, told without cv::Mat::empty(), which lives in
// OpenCV's library: the decoding process links this file without it.
bool has_pixels(const cv::Mat& image) {
  return image.dims == 2 && image.rows > 0 && image.cols > 0 && image.data != nullptr;
}

// A file that is nothing but damage can warn once per marker it hides: the first ones say
// what is wrong, the rest would only fill memory.
constexpr std::size_t max_kept_warnings = 16;

// libjpeg's errors end in a jump back to the codec, its warnings are kept as text: nothing is
// printed and nothing exits. Every C++ object the jump could skip lives in the caller's frame.
struct ErrorManager {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  std::string* error = nullptr;
  std::vector<std::string>* warnings = nullptr;
  bool data_ends_early = false;
  bool source_ran_out = false;  // the memory source met the end of the bytes and made up an EOI
};

std::string message_of(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  return text;
}

[[noreturn]] void error_exit(j_common_ptr cinfo) {
  ErrorManager* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (errors->error) *errors->error = message_of(cinfo);
  std::longjmp(errors->jump, 1);
}

// The entropy decoder warns when a scan stops at a marker while it still needs bits (the rest
// of the image becomes grey); the restart logic when the marker it meets is the end of the
// image instead of the restart it expected. Both mean that the data ran out.
void emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  ErrorManager* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  ++errors->manager.num_warnings;
  const int code = errors->manager.msg_code;
  if (code == JWRN_JPEG_EOF) errors->source_ran_out = true;
  if (code == JWRN_HIT_MARKER ||
      (code == JWRN_MUST_RESYNC && cinfo->is_decompressor &&
       reinterpret_cast<j_decompress_ptr>(cinfo)->unread_marker == JPEG_EOI)) {
    errors->data_ends_early = true;
  }
  if (errors->warnings && errors->warnings->size() < max_kept_warnings) {
    errors->warnings->push_back(message_of(cinfo));
  }
}

void output_message(j_common_ptr) {}

void install(ErrorManager& errors, std::string* error, std::vector<std::string>* warnings) {
  jpeg_std_error(&errors.manager);
  errors.manager.error_exit = error_exit;
  errors.manager.emit_message = emit_message;
  errors.manager.output_message = output_message;
  errors.error = error;
  errors.warnings = warnings;
}

// A progressive image is whole once every coefficient of every component has been refined to
// its last bit.
bool progression_complete(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.progressive_mode || cinfo.coef_bits == nullptr) return true;
  for (int component = 0; component < cinfo.num_components; ++component) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (cinfo.coef_bits[component][k] != 0) return false;
    }
  }
  return true;
}

// Adobe's CMYK as OpenCV turns it into BGR: each ink scaled by the black channel.
void cmyk_row_to_bgr(const JSAMPLE* cmyk, unsigned char* bgr, JDIMENSION width) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const int k = cmyk[3];
    bgr[0] = static_cast<unsigned char>(k - ((255 - cmyk[2]) * k >> 8));
    bgr[1] = static_cast<unsigned char>(k - ((255 - cmyk[1]) * k >> 8));
    bgr[2] = static_cast<unsigned char>(k - ((255 - cmyk[0]) * k >> 8));
  }
}

// The whole decoding from the creation of the decompressor, which the caller destroys.
void run_decoder(jpeg_decompress_struct& cinfo, ErrorManager& errors, const unsigned char* bytes,
                 std::size_t size, std::uint64_t max_pixels, const DestinationChooser& choose,
                 DecodeOutcome& outcome) {
  if (setjmp(errors.jump) != 0) {
    outcome.status = DecodeStatus::unreadable;
    return;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.err = &errors.manager;
  jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    outcome.error = "no image in the JPEG data";
    return;
  }
  outcome.shape.width = static_cast<int>(cinfo.image_width);
  outcome.shape.height = static_cast<int>(cinfo.image_height);
  outcome.shape.channels = 3;
  if (std::uint64_t(cinfo.image_width) * cinfo.image_height > max_pixels) {
    outcome.status = DecodeStatus::too_large;
    return;
  }
  const bool cmyk = cinfo.num_components == 4;  // CMYK or YCCK, which libjpeg turns into CMYK
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width != cinfo.image_width || cinfo.output_height != cinfo.image_height ||
      cinfo.output_components != (cmyk ? 4 : 3)) {
    outcome.error = "the JPEG decoder's output differs from the declared image";
    return;
  }
  const PixelDestination destination = choose(outcome.shape);
  if (destination.pixels == nullptr || destination.stride < outcome.shape.row_bytes()) {
    outcome.status = DecodeStatus::declined;
    return;
  }
  JSAMPARRAY cmyk_row =
      cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                        cinfo.output_width * 4, 1)
           : nullptr;
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* row = destination.pixels + destination.stride * cinfo.output_scanline;
    if (cmyk) {
      jpeg_read_scanlines(&cinfo, cmyk_row, 1);
      cmyk_row_to_bgr(cmyk_row[0], row, cinfo.output_width);
    } else {
      JSAMPROW rows[1] = {row};
      jpeg_read_scanlines(&cinfo, rows, 1);
    }
  }
  // A file may end without its end marker and lose nothing; a progressive one that ran out
  // before its last refinement has lost bits.
  if (errors.source_ran_out && !progression_complete(cinfo)) errors.data_ends_early = true;
  jpeg_finish_decompress(&cinfo);
  outcome.status = DecodeStatus::decoded;
}

// The compressed stream straight into the caller's buffer, which keeps the room it was given
// (in large pages, for the output): libjpeg's memory destination grows a buffer of its own from
// 4 KiB, with a copy and fresh pages at each doubling, and would be copied once more.
struct VectorDestination {
  jpeg_destination_mgr manager;  // first: libjpeg hands back its address
  std::vector<unsigned char>* bytes;
};

void point_at_free_room(VectorDestination& destination, std::size_t used) {
  destination.manager.next_output_byte = destination.bytes->data() + used;
  destination.manager.free_in_buffer = destination.bytes->size() - used;
}

// Grows the buffer to `size` bytes; out of memory ends in the codec's error jump, taken once
// the exception is over.
void grow_to(j_compress_ptr cinfo, VectorDestination& destination, std::size_t size) {
  bool grown = true;
  try {
    destination.bytes->resize(size);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

void start_destination(j_compress_ptr cinfo) {
  VectorDestination& destination = *reinterpret_cast<VectorDestination*>(cinfo->dest);
  grow_to(cinfo, destination, std::max<std::size_t>(destination.bytes->capacity(), 64 << 10));
  point_at_free_room(destination, 0);
}

boolean extend_destination(j_compress_ptr cinfo) {
  VectorDestination& destination = *reinterpret_cast<VectorDestination*>(cinfo->dest);
  const std::size_t used = destination.bytes->size();  // the whole buffer is full
  grow_to(cinfo, destination, used * 2);
  point_at_free_room(destination, used);
  return TRUE;
}

void finish_destination(j_compress_ptr cinfo) {
  VectorDestination& destination = *reinterpret_cast<VectorDestination*>(cinfo->dest);
  destination.bytes->resize(destination.bytes->size() - destination.manager.free_in_buffer);
}

bool run_encoder(jpeg_compress_struct& cinfo, ErrorManager& errors, const cv::Mat& image,
                 VectorDestination& destination) {
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  cinfo.err = &errors.manager;
  destination.manager.init_destination = start_destination;
  destination.manager.empty_output_buffer = extend_destination;
  destination.manager.term_destination = finish_destination;
  cinfo.dest = &destination.manager;
  cinfo.image_width = static_cast<JDIMENSION>(image.cols);
  cinfo.image_height = static_cast<JDIMENSION>(image.rows);
  const int channels = image.channels();
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 3 ? JCS_EXT_BGR : JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  cinfo.restart_interval = 0;
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(image.ptr<JSAMPLE>(static_cast<int>(cinfo.next_scanline)))};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

DecodeOutcome decode_jpeg(const unsigned char* bytes, std::size_t size, std::uint64_t max_pixels,
                          const DestinationChooser& choose_destination) {
  DecodeOutcome outcome;
  jpeg_decompress_struct cinfo;
  ErrorManager errors;
  install(errors, &outcome.error, &outcome.warnings);
  cinfo.err = &errors.manager;
  run_decoder(cinfo, errors, bytes, size, max_pixels, choose_destination, outcome);
  jpeg_destroy_decompress(&cinfo);
  // A header or table cut short fails, but that too is data ending early, not a broken file.
  outcome.data_ends_early =
      errors.data_ends_early || (outcome.status == DecodeStatus::unreadable && errors.source_ran_out);
  return outcome;
}

bool encode_jpeg(const cv::Mat& image, std::vector<unsigned char>& encoded, std::string& error) {
  const int channels = image.channels();
  if (image.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4) || !has_pixels(image)) {
    error = "the JPEG encoder takes 8-bit grey, BGR or BGRA images";
    return false;
  }
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  install(errors, &error, nullptr);
  cinfo.err = &errors.manager;
  encoded.clear();
  VectorDestination destination{{}, &encoded};
  const bool written = run_encoder(cinfo, errors, image, destination);
  jpeg_destroy_compress(&cinfo);
  if (!written) encoded.clear();
  return written;
}

}  // namespace plumo
