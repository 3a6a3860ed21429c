// SPDX-License-Identifier: Apache-2.0
#include "photo_file/jpeg_check.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <string>

#include <jerror.h>
#include <jpeglib.h>
#include <unistd.h>

namespace plumo {

namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;

// Feeds the file to libjpeg a chunk at a time. Where the file ends, it hands over an end
// marker (as libjpeg's own source does) and notes that the data ran out.
struct StreamSource {
  jpeg_source_mgr manager;
  int fd;
  bool ran_out;
  JOCTET chunk[chunk_bytes];
};

const JOCTET end_marker[2] = {0xFF, JPEG_EOI};

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  StreamSource* source = reinterpret_cast<StreamSource*>(cinfo->src);
  ssize_t got = -1;
  if (!source->ran_out) {
    do {
      got = ::read(source->fd, source->chunk, chunk_bytes);
    } while (got < 0 && errno == EINTR);
  }
  if (got <= 0) {
    // A read error counts as the end of the data: what follows is missing either way. The
    // warning is libjpeg's own file source's.
    if (!source->ran_out) WARNMS(cinfo, JWRN_JPEG_EOF);
    source->ran_out = true;
    source->manager.next_input_byte = end_marker;
    source->manager.bytes_in_buffer = sizeof end_marker;
  } else {
    source->manager.next_input_byte = source->chunk;
    source->manager.bytes_in_buffer = static_cast<std::size_t>(got);
  }
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* manager = cinfo->src;
  while (count > 0) {
    if (count <= static_cast<long>(manager->bytes_in_buffer)) {
      manager->next_input_byte += count;
      manager->bytes_in_buffer -= static_cast<std::size_t>(count);
      return;
    }
    count -= static_cast<long>(manager->bytes_in_buffer);
    manager->bytes_in_buffer = 0;
    fill_input_buffer(cinfo);
    if (reinterpret_cast<StreamSource*>(manager)->ran_out) return;
  }
}

void term_source(j_decompress_ptr) {}

// Errors end the check through the jump; no message is printed.
struct QuietErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  StreamSource* source;
  std::string* end_warning;
};

enum Jump { no_jump = 0, library_error = 1, data_missing = 2 };

[[noreturn]] void error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<QuietErrors*>(cinfo->err)->jump, library_error);
}

// The entropy decoder warns when a scan's data stops at a marker while it still needs bits:
// from there on it would fill the image with grey. That is a cut file (the source makes up an
// end marker where the file ends), or a small file declaring a huge image, whose scans end long
// before their pixels do. The restart logic warns when the marker it meets is not the restart
// it expected; when that marker is the end of the image, the data has run out too.
void emit_message(j_common_ptr cinfo, int level) {
  QuietErrors* errors = reinterpret_cast<QuietErrors*>(cinfo->err);
  if (level >= 0) return;
  if (errors->manager.msg_code == JWRN_JPEG_EOF && errors->end_warning != nullptr) {
    char text[JMSG_LENGTH_MAX];
    (*errors->manager.format_message)(cinfo, text);
    *errors->end_warning = text;
  }
  ++errors->manager.num_warnings;
  const int code = errors->manager.msg_code;
  if (code == JWRN_HIT_MARKER ||
      (code == JWRN_MUST_RESYNC &&
       reinterpret_cast<j_decompress_ptr>(cinfo)->unread_marker == JPEG_EOI)) {
    std::longjmp(errors->jump, data_missing);
  }
}

void output_message(j_common_ptr) {}

// A progressive image is whole once every coefficient of every component has been refined to
// its last bit.
bool progression_complete(const jpeg_decompress_struct& cinfo) {
  for (int component = 0; component < cinfo.num_components; ++component) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (cinfo.coef_bits[component][k] != 0) return false;
    }
  }
  return true;
}

// The decoding itself, from the creation of the decompressor (which the caller destroys), with
// every object it touches owned by the caller: the jumps out of libjpeg skip no destructor.
JpegData decode_without_pixels(jpeg_decompress_struct& cinfo, QuietErrors& errors) {
  bool component_seen[MAX_COMPONENTS] = {};
  switch (setjmp(errors.jump)) {
    case no_jump: break;
    case data_missing: return JpegData::ends_early;
    default:
      return errors.source->ran_out ? JpegData::ends_early : JpegData::unreadable;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.src = &errors.source->manager;
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return JpegData::unreadable;
  // Only the entropy-coded data matters here: the smallest output the decoder can give.
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.dct_method = JDCT_IFAST;

  if (jpeg_has_multiple_scans(&cinfo)) {
    // Scan by scan, with no output pass: the coefficients are what the scans deliver.
    cinfo.buffered_image = TRUE;
    jpeg_start_decompress(&cinfo);
    for (;;) {
      const int status = jpeg_consume_input(&cinfo);
      if (status == JPEG_REACHED_EOI) break;
      if (status == JPEG_REACHED_SOS) {
        for (int i = 0; i < cinfo.comps_in_scan; ++i) {
          component_seen[cinfo.cur_comp_info[i]->component_index] = true;
        }
      }
    }
    if (errors.source->ran_out) {
      if (cinfo.progressive_mode && !progression_complete(cinfo)) return JpegData::ends_early;
      for (int component = 0; component < cinfo.num_components; ++component) {
        if (!component_seen[component]) return JpegData::ends_early;
      }
    }
    return JpegData::complete;
  }

  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
      cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components), 1);
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
  // The end marker is read here; a file that lacks it has still delivered every row.
  jpeg_finish_decompress(&cinfo);
  return JpegData::complete;
}

}  // namespace

JpegData check_jpeg_data(int fd, std::string* end_warning) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return JpegData::unreadable;
  // The chunk buffer is large for the stack of a worker thread: it lives on the heap.
  StreamSource* source = new StreamSource();
  source->manager.init_source = init_source;
  source->manager.fill_input_buffer = fill_input_buffer;
  source->manager.skip_input_data = skip_input_data;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = term_source;
  source->manager.next_input_byte = nullptr;
  source->manager.bytes_in_buffer = 0;
  source->fd = fd;
  source->ran_out = false;

  jpeg_decompress_struct cinfo{};
  QuietErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = error_exit;
  errors.manager.emit_message = emit_message;
  errors.manager.output_message = output_message;
  errors.source = source;
  errors.end_warning = end_warning;

  const JpegData verdict = decode_without_pixels(cinfo, errors);
  jpeg_destroy_decompress(&cinfo);
  delete source;
  return verdict;
}

}  // namespace plumo
