// A file read in order from its start, for the walks over a JPEG's segments and a PNG's chunks.
#pragma once

#include <cstdio>
#include <string>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

class InputFile {
 public:
  explicit InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool good() const { return file_ != nullptr; }
  bool read(unsigned char* data, size_t size) { return std::fread(data, 1, size, file_) == size; }
  bool read(Bytes& data, size_t size) {
    data.resize(size);
    return size == 0 || read(data.data(), size);
  }
  bool skip(long size) { return std::fseek(file_, size, SEEK_CUR) == 0; }

 private:
  std::FILE* file_;
};

}  // namespace metadata_detail
}  // namespace plumo
