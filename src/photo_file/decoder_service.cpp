// SPDX-License-Identifier: Apache-2.0
#include "photo_file/decoder_service.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/decoding_protocol.hpp"
#include "photo_file/jpeg_check.hpp"
#include "photo_file/photo_format.hpp"
#include "photo_file/process_clock_and_size.hpp"
#include "photo_file/write_all.hpp"

namespace plumo {

namespace {

std::uint64_t page_rounded(std::uint64_t bytes) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

bool parse_number(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  value = parsed;
  return true;
}

// Lowers `resource` to `value`, never above the limit the caller already has.
bool lower_limit(int resource, std::uint64_t value) {
  rlimit current;
  if (::getrlimit(resource, &current) != 0) return false;
  const rlim_t hard = std::min<rlim_t>(current.rlim_max, value);
  const rlimit lowered = {std::min<rlim_t>(current.rlim_cur, hard), hard};
  return ::setrlimit(resource, &lowered) == 0;
}

// Limits that hold before any byte of the photograph is parsed. The processor-time limit sends
// SIGXCPU, then SIGKILL a second later; no core file is written.
bool limit_self(std::uint64_t extra_address_space, std::uint64_t cpu_seconds, std::uint64_t file_bytes) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_DUMPABLE, 0);
  rlimit cpu;
  if (::getrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  const rlim_t hard_cpu = std::min<rlim_t>(cpu.rlim_max, cpu_seconds + 1);
  const rlimit cpu_limit = {std::min<rlim_t>(cpu_seconds, hard_cpu), hard_cpu};
  // It writes its result file, and for some formats OpenCV's copy of the photograph: no file
  // may grow beyond the larger of the two.
  return lower_limit(RLIMIT_CORE, 0) && ::setrlimit(RLIMIT_CPU, &cpu_limit) == 0 &&
         lower_limit(RLIMIT_AS, address_space_in_use() + extra_address_space) &&
         lower_limit(RLIMIT_FSIZE, file_bytes);
}

constexpr std::uint64_t populated_result_bytes = std::uint64_t(32) << 20;

// The result sized for `width` x `height`, its header not yet written: the shared memory file
// mapped, or, where the result descriptor is a pipe (a file-size limit below the pixels' size
// forbids the file), memory of its own that finish() then writes to the pipe.
struct ResultFile {
  unsigned char* mapped = nullptr;
  std::uint64_t size = 0;
  bool streamed = false;
  DecodedHeader header{};
  const EmbeddedMetadata* metadata = nullptr;  // written after the pixels by finish()

  bool create(std::uint64_t width, std::uint64_t height, bool alpha) {
    release();
    const std::uint64_t pixels = width * height;
    header = DecodedHeader{};
    std::memcpy(header.magic, decoded_magic, sizeof header.magic);
    header.width = static_cast<std::uint32_t>(width);
    header.height = static_cast<std::uint32_t>(height);
    header.colour_offset = page_rounded(sizeof(DecodedHeader));
    header.alpha_offset = page_rounded(header.colour_offset + pixels * 3);
    size = alpha ? header.alpha_offset + pixels : header.alpha_offset;
    struct stat status;
    streamed = ::fstat(decoder_result_fd, &status) == 0 && S_ISFIFO(status.st_mode);
    if (!streamed && ::ftruncate(decoder_result_fd, static_cast<off_t>(size)) != 0) return false;
    // A small result's pages are all taken in one call, cheaper than a fault for each; a large
    // one's come as its rows are written, so that a file that claims a large image and ends
    // early costs only the rows it holds.
    const int populate = size <= populated_result_bytes ? MAP_POPULATE : 0;
    void* at = streamed ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                        : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | populate, decoder_result_fd, 0);
    if (at == MAP_FAILED) return false;
    mapped = static_cast<unsigned char*>(at);
    return true;
  }
  // The container's metadata blocks go after the pixels, from the next page on; within the
  // bound and the file-size limit, else left out and said so in the header.
  void add_metadata(const EmbeddedMetadata& blocks) {
    const std::uint64_t total = std::uint64_t(blocks.exif.size()) + blocks.xmp.size() + blocks.icc.size();
    if (total == 0) return;
    const std::uint64_t offset = page_rounded(size);
    rlimit file_size;
    if (total > decoded_metadata_most_bytes || ::getrlimit(RLIMIT_FSIZE, &file_size) != 0 ||
        (file_size.rlim_cur != RLIM_INFINITY && offset + total > file_size.rlim_cur)) {
      header.metadata_left_out = 1;
      return;
    }
    header.metadata_offset = offset;
    header.exif_size = blocks.exif.size();
    header.xmp_size = blocks.xmp.size();
    header.icc_size = blocks.icc.size();
    metadata = &blocks;
  }
  bool finish() {
    std::memcpy(mapped, &header, sizeof header);
    bool written = !streamed || write_all(decoder_result_fd, mapped, size);
    if (written && metadata != nullptr) written = write_metadata();
    release();
    return written;
  }
  bool write_metadata() {
    if (streamed) {
      const std::vector<unsigned char> gap(header.metadata_offset - size);
      if (!write_all(decoder_result_fd, gap.data(), gap.size())) return false;
    } else if (::lseek(decoder_result_fd, static_cast<off_t>(header.metadata_offset), SEEK_SET) < 0) {
      return false;
    }
    return write_all(decoder_result_fd, metadata->exif.data(), metadata->exif.size()) &&
           write_all(decoder_result_fd, metadata->xmp.data(), metadata->xmp.size()) &&
           write_all(decoder_result_fd, metadata->icc.data(), metadata->icc.size());
  }
  void release() {
    if (mapped != nullptr) ::munmap(mapped, size);
    mapped = nullptr;
  }
};

// The result's BGRA pixels, decoded side by side from the colour plane's start (they reach into
// the alpha plane, which follows it), split into its BGR plane and its alpha plane. The BGR
// samples move forward in place, each before any later pixel is overwritten; the alpha goes
// through a copy of its own, as its plane lies over pixels not yet moved.
void split_alpha_in_place(ResultFile& result) {
  const std::size_t pixels = std::size_t(result.header.width) * result.header.height;
  unsigned char* bgra = result.mapped + result.header.colour_offset;
  std::vector<unsigned char> alpha(pixels);
  for (std::size_t i = 0; i < pixels; ++i) alpha[i] = bgra[4 * i + 3];
  unsigned char* bgr = bgra;
  for (std::size_t i = 0; i < pixels; ++i) {
    bgr[3 * i] = bgra[4 * i];
    bgr[3 * i + 1] = bgra[4 * i + 1];
    bgr[3 * i + 2] = bgra[4 * i + 2];
  }
  std::memcpy(result.mapped + result.header.alpha_offset, alpha.data(), pixels);
}

int decode(bool with_alpha, std::uint64_t max_pixels) {
  struct stat status;
  if (::fstat(decoder_photograph_fd, &status) != 0 || status.st_size <= 0 || status.st_size > INT32_MAX) {
    return decoder_undecodable;
  }
  const std::size_t size = static_cast<std::size_t>(status.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, decoder_photograph_fd, 0);
  if (at == MAP_FAILED) return decoder_undecodable;
  const unsigned char* bytes = static_cast<const unsigned char*>(at);
  const PhotoFormat format = photo_format_of(bytes, size);
  if (!photo_format_is_read(format)) return decoder_undecodable;
  std::vector<unsigned char> with_end_marker;
  if (format == PhotoFormat::jpeg) {
    std::string warning;
    const JpegData data = check_jpeg_data(decoder_photograph_fd, &warning);
    switch (data) {
      case JpegData::complete:
        if (!warning.empty()) {
          // Whole but for its end marker: told so, and decoded with the marker in place, which
          // a decoder reading from memory needs to finish a progressive image.
          std::fprintf(stderr, "%s\n", warning.c_str());
          with_end_marker.assign(bytes, bytes + size);
          with_end_marker.insert(with_end_marker.end(), {0xff, 0xd9});
        }
        break;
      case JpegData::ends_early: return decoder_jpeg_ends_early;
      case JpegData::unreadable: return decoder_undecodable;
    }
  }
  ResultFile result;
  bool refused = false;
  // The pixels are decoded straight into the shared file, once the header has told their size;
  // with alpha, in one decoding, its four channels side by side over both planes until split.
  const DestinationChooser into_result = [&](const ImageShape& shape) {
    const bool fits = shape.channels == 3 || (shape.channels == 4 && with_alpha);
    if (!fits || !result.create(static_cast<std::uint64_t>(shape.width), static_cast<std::uint64_t>(shape.height),
                                with_alpha)) {
      refused = true;
      return PixelDestination{};
    }
    return PixelDestination{result.mapped + result.header.colour_offset, shape.row_bytes()};
  };
  const unsigned char* file = with_end_marker.empty() ? bytes : with_end_marker.data();
  const std::size_t file_size = with_end_marker.empty() ? size : with_end_marker.size();
  const DecodedChannels channels = with_alpha ? DecodedChannels::colour_and_alpha : DecodedChannels::colour;
  const DecodeOutcome outcome = decode_photograph(file, file_size, channels, max_pixels, into_result);
  for (const std::string& warning : outcome.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  if (outcome.status != DecodeStatus::decoded) {
    if (!outcome.error.empty()) std::fprintf(stderr, "%s\n", outcome.error.c_str());
    return refused ? decoder_out_of_memory : decoder_undecodable;
  }
  if (outcome.shape.channels == 4) {
    split_alpha_in_place(result);
    result.header.has_alpha = 1;
  }
  result.add_metadata(outcome.metadata);
  return result.finish() ? decoder_decoded : decoder_undecodable;
}

}  // namespace

bool take_decoder_limits(int argc, char** argv, bool& with_alpha, std::uint64_t& max_pixels) {
  if (argc != 1 + decoder_argument_count) return false;
  const std::string what = argv[1];
  std::uint64_t extra_address_space = 0, cpu_seconds = 0, file_bytes = 0, parent = 0;
  if ((what != "colour" && what != "colour+alpha") || !parse_number(argv[2], max_pixels) ||
      !parse_number(argv[3], extra_address_space) || !parse_number(argv[4], cpu_seconds) ||
      !parse_number(argv[5], file_bytes) || !parse_number(argv[6], parent)) {
    return false;
  }
  with_alpha = what == "colour+alpha";
  if (!limit_self(extra_address_space, cpu_seconds, file_bytes)) return false;
  // argv[6] is the run's process, which this one must not outlive: if it is gone already, the
  // death signal came too late to be asked for.
  if (static_cast<std::uint64_t>(::getppid()) != parent) return false;
  // Descriptors that a caller leaked without close-on-exec are none of the decoder's business.
  ::syscall(SYS_close_range, decoder_result_fd + 1, ~0u, 0);
  return true;
}

int serve_decoding(int argc, char** argv) {
  bool with_alpha = false;
  std::uint64_t max_pixels = 0;
  if (!take_decoder_limits(argc, argv, with_alpha, max_pixels)) return decoder_bad_request;
  try {
    return decode(with_alpha, max_pixels);
  } catch (const std::bad_alloc&) {
    return decoder_out_of_memory;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return decoder_undecodable;
  }
}

}  // namespace plumo
