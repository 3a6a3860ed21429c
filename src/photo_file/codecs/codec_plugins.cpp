// SPDX-License-Identifier: Apache-2.0
#include "photo_file/codecs/codec_plugins.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

namespace plumo {

const char* const opencv_codecs_plugin_file = "libplumo_opencv_codecs.so";
const char* const heif_codec_plugin_file = "libplumo_heif_codec.so";

namespace {

// A size setting as OpenCV parses it without throwing: decimal digits, then KB, MB or GB.
bool is_size_setting(const char* value) {
  std::size_t digits = 0;
  while (value[digits] >= '0' && value[digits] <= '9') ++digits;
  if (digits == 0 || digits > 18) return false;
  const char* suffix = value + digits;
  return *suffix == '\0' || std::strcmp(suffix, "KB") == 0 || std::strcmp(suffix, "MB") == 0 ||
         std::strcmp(suffix, "GB") == 0;
}

// The RUNPATH (or RPATH) folders of the program or module holding this code, read from its own
// dynamic section: dlopen looks there only for its direct caller, which a sanitizer's
// interception of dlopen is not.
std::vector<std::string> runpath_folders(const std::string& holder_folder) {
  Dl_info self{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&runpath_folders), &self, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || map->l_ld == nullptr) {
    return {};
  }
  ElfW(Addr) strings = 0;
  ElfW(Xword) runpath = 0;
  bool found = false;
  for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
    if (entry->d_tag == DT_RUNPATH || (entry->d_tag == DT_RPATH && !found)) {
      runpath = entry->d_un.d_val;
      found = true;
    }
  }
  if (!found || strings == 0) return {};
  // The loader rewrites the table's address to the loaded one on most targets, not on all.
  if (strings < map->l_addr) strings += map->l_addr;
  std::vector<std::string> folders;
  std::string list = reinterpret_cast<const char*>(strings + runpath);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t colon = std::min(list.find(':', start), list.size());
    std::string folder = list.substr(start, colon - start);
    if (folder.rfind("$ORIGIN", 0) == 0) folder = holder_folder + folder.substr(7);
    if (!folder.empty()) folders.push_back(folder);
    start = colon + 1;
  }
  return folders;
}

// The places to look in, in order: the RUNPATH folders of the program (the build tree's plugin
// folder), the file name alone (the library path), the installed plugin folder, and that folder
// relative to the program or module holding this code (an installation moved to another prefix).
std::vector<std::string> plugin_candidates(const char* file) {
  std::string holder_folder;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&plugin_candidates), &self) != 0 && self.dli_fname != nullptr) {
    const std::string holder = self.dli_fname;
    const std::size_t slash = holder.rfind('/');
    if (slash != std::string::npos) holder_folder = holder.substr(0, slash);
  }
  std::vector<std::string> candidates;
  for (const std::string& folder : runpath_folders(holder_folder)) candidates.push_back(folder + "/" + file);
  candidates.push_back(file);
  if (!holder_folder.empty()) candidates.push_back(holder_folder + "/" + file);  // a wheel's package
#ifdef PLUMO_CODEC_PLUGIN_DIR
  candidates.push_back(std::string(PLUMO_CODEC_PLUGIN_DIR) + "/" + file);
#endif
#ifdef PLUMO_CODEC_PLUGIN_RELATIVE_DIR
  if (!holder_folder.empty()) {
    candidates.push_back(holder_folder + "/" + PLUMO_CODEC_PLUGIN_RELATIVE_DIR + "/" + file);
  }
#endif
#ifdef PLUMO_CODEC_PLUGIN_SUBDIR
  // A module installed under a prefix (lib/python3/dist-packages/...) finds the prefix's folder.
  std::string prefix = holder_folder;
  for (int up = 1; up <= 4 && prefix.rfind('/') != std::string::npos; ++up) {
    prefix = prefix.substr(0, prefix.rfind('/'));
    candidates.push_back(prefix + "/" + PLUMO_CODEC_PLUGIN_SUBDIR + "/" + file);
  }
#endif
  return candidates;
}

// The first candidate that opens and is of this build; null with the reason otherwise: the
// failure of a plugin that is there (a library under it missing, say) before the first "no
// such file".
void* open_plugin(const char* file, std::string& error) {
  std::string reason;
  bool reason_is_of_a_present_plugin = false;
  for (const std::string& candidate : plugin_candidates(file)) {
    void* plugin = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
      const char* failure = dlerror();
      const bool present = candidate.find('/') != std::string::npos && ::access(candidate.c_str(), F_OK) == 0;
      if (reason.empty() || (present && !reason_is_of_a_present_plugin)) {
        reason = failure ? failure : candidate;
        reason_is_of_a_present_plugin = present;
      }
      continue;
    }
    const auto interface = reinterpret_cast<PluginInterfaceFunction>(dlsym(plugin, plugin_interface_symbol));
    if (interface != nullptr && std::strcmp(interface(), PLUMO_CODEC_PLUGIN_INTERFACE) == 0) return plugin;
    dlclose(plugin);
    if (!reason_is_of_a_present_plugin) {
      reason = candidate + " is of another build of plumo";
      reason_is_of_a_present_plugin = true;
    }
  }
  error = "cannot load " + std::string(file) + ": " + reason;
  return nullptr;
}

template <typename Function>
bool resolve(void* plugin, const char* symbol, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(dlsym(plugin, symbol));
  if (function == nullptr) error = std::string("the codec plugin lacks ") + symbol;
  return function != nullptr;
}

}  // namespace

std::vector<std::string> make_opencv_environment_safe(std::uint64_t max_pixels) {
  std::vector<std::string> notices;
  static const char* const size_settings[] = {"OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT",
                                              "OPENCV_IO_MAX_IMAGE_PARAMS",
                                              "OPENCV_IMGCODECS_WEBP_MAX_FILE_SIZE"};
  for (const char* name : size_settings) {
    const char* value = std::getenv(name);
    if (value == nullptr || is_size_setting(value)) continue;
    notices.push_back(std::string(name) + " ignored: not a size OpenCV reads");
    ::unsetenv(name);
  }
  const std::string limit = std::to_string(max_pixels);
  const char* pixels = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
  if (pixels == nullptr || limit != pixels) {
    if (pixels != nullptr) notices.push_back("OPENCV_IO_MAX_IMAGE_PIXELS replaced by the pixel limit " + limit);
    ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", limit.c_str(), 1);
  }
  return notices;
}

const OpencvCodecs* opencv_codecs(std::uint64_t max_pixels, std::string& error,
                                  std::vector<std::string>* notices) {
  static std::mutex loading;
  static bool tried = false;
  static OpencvCodecs codecs{};
  static std::string load_error;
  std::lock_guard<std::mutex> lock(loading);
  if (!tried) {
    tried = true;
    std::vector<std::string> changes = make_opencv_environment_safe(max_pixels);
    if (notices) notices->insert(notices->end(), changes.begin(), changes.end());
    void* plugin = open_plugin(opencv_codecs_plugin_file, load_error);
    if (plugin && !(resolve(plugin, opencv_decode_symbol, codecs.decode, load_error) &&
                    resolve(plugin, opencv_encode_symbol, codecs.encode, load_error) &&
                    resolve(plugin, tiff_container_check_symbol, codecs.check_tiff, load_error) &&
                    resolve(plugin, webp_container_check_symbol, codecs.check_webp, load_error) &&
                    resolve(plugin, tiff_pixel_check_symbol, codecs.check_tiff_pixels, load_error) &&
                    resolve(plugin, webp_pixel_check_symbol, codecs.check_webp_pixels, load_error))) {
      codecs = OpencvCodecs{};
    }
  }
  if (codecs.decode == nullptr) {
    error = load_error;
    return nullptr;
  }
  return &codecs;
}

const HeifCodec* heif_codec(std::string& error) {
  static std::mutex loading;
  static bool tried = false;
  static HeifCodec codec{};
  static std::string load_error;
  std::lock_guard<std::mutex> lock(loading);
  if (!tried) {
    tried = true;
    void* plugin = open_plugin(heif_codec_plugin_file, load_error);
    if (plugin && !resolve(plugin, heif_decode_symbol, codec.decode, load_error)) codec = HeifCodec{};
  }
  if (codec.decode == nullptr) {
    error = load_error;
    return nullptr;
  }
  return &codec;
}

}  // namespace plumo
