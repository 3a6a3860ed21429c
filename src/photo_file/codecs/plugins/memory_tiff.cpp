// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/plugins/memory_tiff.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace plumo {

namespace {

// Reads are clamped to the bytes left; a position past the end (a seek allows it) gives 0 bytes.
tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t size) {
  auto* file = static_cast<MemoryTiff*>(handle);
  const uint64_t left = file->size - std::min<uint64_t>(file->at, file->size);
  const uint64_t count = std::min<uint64_t>(left, static_cast<uint64_t>(size));
  if (count > 0) std::memcpy(out, file->bytes + file->at, count);
  file->at += count;
  return static_cast<tmsize_t>(count);
}

// Writing always transfers nothing, since the file is opened only for reading.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryTiff*>(handle);
  // No bound is checked here; tiff_read clamps any position past the end.
  const uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->size : 0;
  file->at = base + offset;
  return file->at;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<MemoryTiff*>(handle)->size; }
// Returning 0 refuses mapping, so libtiff reads only through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int keep_tiff_error(TIFF*, void* handle, const char* module, const char* format, va_list arguments) {
  auto* file = static_cast<MemoryTiff*>(handle);
  // Only the first error is kept, cut to 255 characters by vsnprintf.
  if (file->error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    file->error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  }
  return 1;  // handled: nothing on the terminal
}

int ignore_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TIFF* open_memory_tiff(MemoryTiff& file) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // A failed options allocation is flagged as out_of_memory, so the caller can tell it from a file
  // libtiff rejects.
  if (options == nullptr) {
    file.out_of_memory = true;
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_tiff_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_tiff_warning, &file);
  // Mode "rm" opens for reading with memory mapping off; the MemoryTiff is the handle passed to
  // every callback, so it must outlive the returned TIFF.
  TIFF* tiff = TIFFClientOpenExt("output", "rm", &file, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                 tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  return tiff;
}

}  // namespace plumo
