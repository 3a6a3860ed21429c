// SPDX-License-Identifier: Apache-2.0
#include "photo_file/decoding_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "photo_file/codecs/image_codecs.hpp"
#include "photo_file/decoding_protocol.hpp"
#include "photo_file/photo_format.hpp"
#include "photo_file/printable_text.hpp"
#include "photo_file/private_folder.hpp"
#include "photo_file/process_clock_and_size.hpp"

extern char** environ;

namespace plumo {

namespace {

// ------------------------------------------------------------------ the result's mapping

// Matrices over a mapping of the result file: the mapping is removed with the matrix's last
// reference. The mapping to use is handed over just before the matrix is created.
class MappingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    CV_Assert(data == nullptr && pending_ != nullptr);
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; i--) {
      if (step != nullptr) step[i] = total;
      total *= static_cast<size_t>(sizes[i]);
    }
    CV_Assert(total <= pending_length_);
    cv::UMatData* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(pending_);
    u->size = pending_length_;
    pending_ = nullptr;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    ::munmap(u->origdata, u->size);
    delete u;
  }
  // Only the thread that holds the lock hands over a mapping and creates its matrix.
  cv::Mat adopt(void* mapping, size_t length, int rows, int cols, int type) const {
    std::lock_guard<std::mutex> hold(lock_);
    pending_ = mapping;
    pending_length_ = length;
    cv::Mat matrix;
    matrix.allocator = const_cast<MappingAllocator*>(this);
    try {
      matrix.create(rows, cols, type);
    } catch (...) {
      if (pending_ != nullptr) ::munmap(pending_, length);
      pending_ = nullptr;
      throw;
    }
    return matrix;
  }

 private:
  mutable std::mutex lock_;
  mutable void* pending_ = nullptr;
  mutable size_t pending_length_ = 0;
};

MappingAllocator& mapping_allocator() {
  static MappingAllocator* allocator = new MappingAllocator();  // outlives every matrix
  return *allocator;
}

cv::Mat map_part(int fd, std::uint64_t offset, int rows, int cols, int type) {
  const size_t length = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(offset));
  if (mapping == MAP_FAILED) return cv::Mat();
  return mapping_allocator().adopt(mapping, length, rows, cols, type);
}

// ------------------------------------------------------------------ the program

std::mutex program_lock;
std::string program_override;

bool is_trusted_program(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // Another user's program, or one that others may change, is not run.
  const bool owner_ok = status.st_uid == 0 || status.st_uid == ::geteuid();
  return owner_ok && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::access(path.c_str(), X_OK) == 0;
}

// The file of the program or shared library that holds this code, as an absolute path.
std::string own_object_path() {
  Dl_info info;
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&decoder_program_path), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    char resolved[PATH_MAX];
    if (::realpath(map->l_name, resolved) != nullptr) return resolved;
  }
  char exe[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return "";
  exe[length] = '\0';
  return exe;
}

// ------------------------------------------------------------------ time and limits

struct DecoderLimits {
  std::uint64_t extra_address_space;
  std::uint64_t cpu_seconds;
  std::uint64_t result_bytes;
  std::uint64_t file_bytes;  // the largest file the decoder may write: its result, or its copy
};

// In proportion to the pixels the decoder will give: a decoder's own buffers (a JPEG 2000
// codec's whole-image planes of 32-bit samples, say) stay within 24 bytes a pixel beyond its
// libraries; any decoder plumo uses decodes well over 4 megapixels a second.
// The result has room for `metadata_bytes` of metadata blocks besides.
DecoderLimits limits_for(std::uint64_t pixels, std::uint64_t metadata_bytes, std::uint64_t copied_bytes) {
  DecoderLimits limits;
  limits.extra_address_space = (std::uint64_t(256) << 20) + 24 * pixels;
  limits.cpu_seconds = 2 + static_cast<std::uint64_t>(std::ceil(static_cast<double>(pixels) / 4e6));
  limits.result_bytes = (std::uint64_t(1) << 20) + 4 * pixels + 3 * 65536 + metadata_bytes;
  limits.file_bytes = std::max(limits.result_bytes, copied_bytes);
  return limits;
}

// The formats whose OpenCV decoder reads only a file: JPEG 2000, OpenEXR, Radiance HDR, Sun
// raster, and of the PNM family PFM ("PF" or "Pf").
bool decoded_from_a_copy(const unsigned char* bytes, std::size_t size) {
  switch (photo_format_of(bytes, size)) {
    case PhotoFormat::jpeg2000:
    case PhotoFormat::openexr:
    case PhotoFormat::radiance_hdr:
    case PhotoFormat::sun_raster: return true;
    case PhotoFormat::pnm: return size >= 2 && bytes[0] == 'P' && (bytes[1] == 'F' || bytes[1] == 'f');
    default: return false;
  }
}

// The environment of the decoding process: the caller's, less OpenCV's settings, which its
// libraries read as they load (a malformed one aborts them), and with the pixel limit set.
std::vector<std::string> decoder_environment(std::uint64_t max_pixels, const std::string& folder) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "OPENCV_", 7) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("OPENCV_IO_MAX_IMAGE_PIXELS=" + std::to_string(max_pixels));
  environment.push_back("OPENCV_LOG_LEVEL=ERROR");
  if (!folder.empty()) environment.push_back("OPENCV_TEMP_PATH=" + folder);
  return environment;
}

std::string signal_text(int signal_number) {
  const char* name = sigabbrev_np(signal_number);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal_number);
}

// Collects what the decoder prints, and its streamed result where `result` is a pipe (else
// -1), until it closes both, or until the deadline. False at the deadline, or when the result
// grows past `most_result` bytes.
bool read_output(int output, int result, std::uint64_t most_result, double deadline, std::string& text,
                 std::vector<unsigned char>& streamed) {
  std::vector<unsigned char> buffer(1 << 16);
  bool output_open = true, result_open = result >= 0;
  while (output_open || result_open) {
    const double left = deadline - seconds_now();
    if (left <= 0) return false;
    pollfd ready[2] = {{output_open ? output : -1, POLLIN, 0}, {result_open ? result : -1, POLLIN, 0}};
    const int polled = ::poll(ready, 2, static_cast<int>(left * 1000) + 1);
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) continue;
    for (int which = 0; which < 2; ++which) {
      if (ready[which].fd < 0 || ready[which].revents == 0) continue;
      const ssize_t got = ::read(ready[which].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        (which == 0 ? output_open : result_open) = false;
        continue;
      }
      if (which == 0) {
        if (text.size() < 16384) text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
      } else {
        if (streamed.size() + static_cast<size_t>(got) > most_result) return false;
        streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + got);
      }
    }
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size() && lines.size() < 20) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// `size` bytes from `offset` of the result file, into `into`; false when the file gives fewer.
bool read_part(int fd, std::uint64_t offset, std::uint64_t size, std::vector<unsigned char>& into) {
  into.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Whether the metadata blocks the header names lie within the result's `size` bytes: each
// size is held to the bound before any sum, so that no sum overflows.
bool metadata_fits(const DecodedHeader& header, std::uint64_t size, std::uint64_t page) {
  const std::uint64_t most = decoded_metadata_most_bytes;
  if (header.exif_size > most || header.xmp_size > most || header.icc_size > most) return false;
  const std::uint64_t total = header.exif_size + header.xmp_size + header.icc_size;
  if (total == 0) return true;
  return total <= most && header.metadata_offset % page == 0 && header.metadata_offset >= sizeof header &&
         header.metadata_offset <= size && total <= size - header.metadata_offset;
}

DecodedPhotograph beyond_limits(std::string why) {
  DecodedPhotograph result;
  result.outcome = DecodedPhotograph::Outcome::beyond_limits;
  result.why = std::move(why);
  return result;
}

// Reads the header the decoder wrote and maps the parts it names; or, for a streamed result,
// copies them out of `streamed`.
DecodedPhotograph take_result(int fd, const std::vector<unsigned char>* streamed, std::uint64_t max_pixels) {
  DecodedHeader header;
  std::uint64_t size = 0;
  if (streamed != nullptr) {
    size = streamed->size();
    if (size >= sizeof header) std::memcpy(&header, streamed->data(), sizeof header);
  } else {
    struct stat status;
    if (::fstat(fd, &status) == 0) size = static_cast<std::uint64_t>(status.st_size);
    if (size >= sizeof header && ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) size = 0;
  }
  if (size < sizeof header || std::memcmp(header.magic, decoded_magic, sizeof header.magic) != 0) {
    return beyond_limits("its result is incomplete");
  }
  const std::uint64_t pixels = std::uint64_t(header.width) * header.height;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const bool fits = header.width > 0 && header.height > 0 && header.width <= INT_MAX &&
                    header.height <= INT_MAX && pixels <= max_pixels && header.colour_offset % page == 0 &&
                    header.alpha_offset % page == 0 && header.colour_offset <= size &&
                    3 * pixels <= size - header.colour_offset &&
                    (!header.has_alpha || (header.alpha_offset <= size && pixels <= size - header.alpha_offset));
  if (!fits || !metadata_fits(header, size, page)) return beyond_limits("its result is inconsistent");
  const int rows = static_cast<int>(header.height), cols = static_cast<int>(header.width);
  DecodedPhotograph result;
  if (streamed != nullptr) {
    unsigned char* bytes = const_cast<unsigned char*>(streamed->data());
    result.colour = cv::Mat(rows, cols, CV_8UC3, bytes + header.colour_offset).clone();
    if (header.has_alpha) result.alpha = cv::Mat(rows, cols, CV_8UC1, bytes + header.alpha_offset).clone();
  } else {
    result.colour = map_part(fd, header.colour_offset, rows, cols, CV_8UC3);
    if (header.has_alpha) result.alpha = map_part(fd, header.alpha_offset, rows, cols, CV_8UC1);
  }
  if (result.colour.empty() || (header.has_alpha && result.alpha.empty())) {
    return beyond_limits("its result could not be mapped");
  }
  std::uint64_t at = header.metadata_offset;
  for (auto part : {std::make_pair(header.exif_size, &result.metadata.exif),
                    std::make_pair(header.xmp_size, &result.metadata.xmp),
                    std::make_pair(header.icc_size, &result.metadata.icc)}) {
    if (part.first == 0) continue;
    if (streamed != nullptr) {
      part.second->assign(streamed->begin() + static_cast<std::ptrdiff_t>(at),
                          streamed->begin() + static_cast<std::ptrdiff_t>(at + part.first));
    } else if (!read_part(fd, at, part.first, *part.second)) {
      return beyond_limits("its result is incomplete");
    }
    at += part.first;
  }
  result.metadata_left_out = header.metadata_left_out != 0;
  result.outcome = DecodedPhotograph::Outcome::decoded;
  return result;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A duplicate above the descriptors the child is given, so that each dup2 in the child really
// copies (a dup2 onto itself would leave close-on-exec set).
int above_child_descriptors(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, decoder_result_fd + 1); }

}  // namespace

void use_decoder_program(const std::string& path) {
  std::lock_guard<std::mutex> hold(program_lock);
  program_override = path;
}

std::string decoder_program_path() {
  {
    std::lock_guard<std::mutex> hold(program_lock);
    if (!program_override.empty()) return program_override;
  }
  const std::string object = own_object_path();
  std::vector<std::string> candidates;
  if (!object.empty()) {
    // Beside the program (build/, bin/); above a test or the Python module in the build tree;
    // the bin/ of the prefix a library or module is installed under (lib/, lib/python3/...).
    std::string folder = object.substr(0, object.rfind('/'));
    for (int up = 0; up <= 4 && !folder.empty(); ++up) {
      candidates.push_back(folder + "/plumo-decode");
      candidates.push_back(folder + "/bin/plumo-decode");
      folder = folder.substr(0, folder.rfind('/'));
    }
  }
#ifdef PLUMO_INSTALLED_DECODER
  candidates.push_back(PLUMO_INSTALLED_DECODER);
#endif
  for (const std::string& candidate : candidates) {
    if (is_trusted_program(candidate)) return candidate;
  }
  return "";
}

DecodedPhotograph decode_in_own_process(const PhotographBytes& bytes, const DecodeRequest& request) {
  const std::string program = decoder_program_path();
  if (program.empty()) return beyond_limits("its decoding program plumo-decode is not installed");
  const std::uint64_t pixels = request.declared.known() && request.declared.pixels() <= request.max_pixels
                                   ? request.declared.pixels()
                                   : request.max_pixels;
  // A HEIF file's metadata comes back with its pixels: its blocks are parts of the file.
  const std::uint64_t metadata_bytes = photo_format_of(bytes.data(), bytes.size()) == PhotoFormat::heif
                                           ? std::min<std::uint64_t>(decoded_metadata_most_bytes, bytes.size())
                                           : 0;
  // OpenCV's codecs decode some formats from a copy of the file that they write first: in a
  // folder of this decoder's own, which may hold a file of the photograph's size. Where none
  // can be made, a format that needs the copy is not decoded; for the others the decoder is
  // pointed at a folder that cannot be (/dev/null), never at the shared /tmp.
  const bool through_opencv = decoder_route_of(bytes.data(), bytes.size()) == CodecRoute::opencv;
  std::unique_ptr<PrivateFolder> folder;
  std::string copy_folder;
  if (through_opencv) {
    folder = std::make_unique<PrivateFolder>();
    copy_folder = folder->made() ? folder->path() : "/dev/null";
    if (!folder->made() && decoded_from_a_copy(bytes.data(), bytes.size())) {
      return beyond_limits("no folder of its own could be made in " + printable_text(folder->base()) + ": " +
                           std::strerror(folder->error()));
    }
  }
  const DecoderLimits limits = limits_for(pixels, metadata_bytes, through_opencv ? bytes.size() : 0);

  Descriptor photograph(above_child_descriptors(bytes.shared_fd()));
  // Under a file-size limit below the pixels' size no memory file can hold them: they come
  // through a pipe instead, and are copied once.
  rlimit file_size;
  const bool streamed = ::getrlimit(RLIMIT_FSIZE, &file_size) == 0 && file_size.rlim_cur != RLIM_INFINITY &&
                        file_size.rlim_cur < limits.result_bytes;
  Descriptor result, result_stream;
  if (streamed) {
    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) == 0) {
      result_stream.reset(result_pipe[0]);
      result.reset(result_pipe[1]);
    }
  } else {
    result.reset(::memfd_create("plumo-decoded", MFD_CLOEXEC));
  }
  if (result.get() >= 0 && result.get() <= decoder_result_fd) result.reset(above_child_descriptors(result.get()));
  int output_pipe[2];
  if (photograph.get() < 0 || result.get() < 0 || ::pipe2(output_pipe, O_CLOEXEC) != 0) {
    return beyond_limits("it could not be started (" + std::string(std::strerror(errno)) + ")");
  }
  Descriptor output_read(output_pipe[0]);
  Descriptor output_write(output_pipe[1]);
  if (output_write.get() <= decoder_result_fd) output_write.reset(above_child_descriptors(output_write.get()));

  const std::vector<std::string> arguments = {
      program,
      request.with_alpha ? "colour+alpha" : "colour",
      std::to_string(request.max_pixels),
      std::to_string(limits.extra_address_space),
      std::to_string(limits.cpu_seconds),
      std::to_string(limits.file_bytes),
      std::to_string(::getpid())};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = decoder_environment(request.max_pixels, copy_folder);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, photograph.get(), decoder_photograph_fd);
  posix_spawn_file_actions_adddup2(&actions, result.get(), decoder_result_fd);
  posix_spawnattr_init(&attributes);
  // The run blocks its interrupt signals in every thread; the decoder takes each signal's
  // default action, so that an interrupted run's decoder ends with it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  output_write.reset(-1);
  if (streamed) result.reset(-1);  // the decoder holds the pipe's only writing end
  if (spawned != 0) return beyond_limits("it could not be started (" + std::string(std::strerror(spawned)) + ")");

  // A decoder that sleeps or waits uses no processor time: the clock on the wall bounds it too.
  const double deadline = seconds_now() + 2.0 * static_cast<double>(limits.cpu_seconds) + 3.0;
  std::string printed;
  std::vector<unsigned char> streamed_result;
  const bool finished = read_output(output_read.get(), streamed ? result_stream.get() : -1, limits.result_bytes,
                                    deadline, printed, streamed_result);
  if (!finished) ::kill(child, SIGKILL);
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return beyond_limits("it could not be waited for");
  }
  const double cpu_used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);

  DecodedPhotograph decoded;
  if (!finished) {
    decoded = beyond_limits("it took longer than " + std::to_string(2 * limits.cpu_seconds + 3) + " seconds");
  } else if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    if (signal_number == SIGXCPU || (signal_number == SIGKILL && cpu_used >= limits.cpu_seconds)) {
      decoded = beyond_limits("its " + std::to_string(limits.cpu_seconds) + " seconds of processor time ran out");
    } else {
      decoded = beyond_limits("it ended on " + signal_text(signal_number));
    }
  } else if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case decoder_decoded:
        decoded = take_result(result.get(), streamed ? &streamed_result : nullptr, request.max_pixels);
        break;
      case decoder_undecodable: decoded.outcome = DecodedPhotograph::Outcome::undecodable; break;
      case decoder_jpeg_ends_early: decoded.outcome = DecodedPhotograph::Outcome::jpeg_ends_early; break;
      case decoder_out_of_memory:
        decoded = beyond_limits("its " + std::to_string(limits.extra_address_space >> 20) + " MiB of memory ran out");
        break;
      default: decoded = beyond_limits("it failed with status " + std::to_string(WEXITSTATUS(status)));
    }
  }
  decoded.messages = lines_of(printed);
  return decoded;
}

}  // namespace plumo
