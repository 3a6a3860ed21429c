// SPDX-License-Identifier: Apache-2.0
// The photograph's file read once: one open, one fstat, its bytes copied into memory that the
// decoding process can map too. Every later step (the format, the decode, the alpha channel,
// the metadata) works from these bytes, so a file swapped at its path during the run changes
// nothing, and a FIFO put there never blocks the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plumo {

class PhotographBytes {
 public:
  enum class Outcome {
    read,
    unreadable,  // no such file, no permission, not a regular file, or a read error
    too_large,   // the file holds more than `most_bytes`
  };

  // Reads the regular file at `path`, at most `most_bytes` of it. The bytes are sealed: neither
  // this process nor the decoding process can change them afterwards.
  static PhotographBytes read(const std::string& path, std::uint64_t most_bytes);

  // `size` bytes held in memory already (a fuzzer's input, say), sealed the same way.
  static PhotographBytes copy_of(const unsigned char* data, std::size_t size);

  PhotographBytes() = default;
  PhotographBytes(PhotographBytes&& other) noexcept;
  PhotographBytes& operator=(PhotographBytes&& other) noexcept;
  PhotographBytes(const PhotographBytes&) = delete;
  PhotographBytes& operator=(const PhotographBytes&) = delete;
  ~PhotographBytes();

  Outcome outcome() const { return outcome_; }
  std::uint64_t file_size() const { return file_size_; }  // as fstat gave it
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The sealed memory file that holds the bytes, for another process to map; under a
  // file-size limit below the file's size, the photograph's file itself, held open. -1 when
  // there are no bytes.
  int shared_fd() const { return fd_; }

 private:
  static PhotographBytes read_beside_limit(int file, PhotographBytes& bytes);
  void release();

  Outcome outcome_ = Outcome::unreadable;
  std::uint64_t file_size_ = 0;
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_size_ = 0;  // of the private copy read beside the limit, else 0
};

}  // namespace plumo
