// SPDX-License-Identifier: Apache-2.0
// libplumo_heif_codec.so: the primary image of a HEIC, HEIF or AVIF file through libheif, with
// its EXIF, XMP and ICC profile, so that only a process that reads one maps libheif and its
// HEVC and AV1 decoders.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <libheif/heif.h>

#include "photo_file/codecs/codec_plugin_interface.hpp"

namespace {

using plumo::DecodedChannels;
using plumo::DecodeOutcome;
using plumo::DecodeStatus;

// Deleters for std::unique_ptr, so the context, handle, image and options are released on every
// early return in decode.
struct ContextRelease {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsRelease {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

// True when libheif reports an error, with its message or a fallback in outcome.error; the status
// is left as it was, so the caller sees a failure that is not decoded.
bool failed(const heif_error& error, DecodeOutcome& outcome) {
  if (error.code == heif_error_Ok) return false;
  outcome.error = error.message ? error.message : "libheif failed";
  return true;
}

// The EXIF block starts with the offset of its TIFF header; what is handed over starts there.
std::vector<unsigned char> exif_from_block(const std::vector<unsigned char>& block) {
  // The first 4 bytes are a big-endian offset past themselves: for 00 00 00 06 followed by
  // "Exif\0\0", the TIFF header starts at index 10; the size check guards the subtraction, and an
  // offset of exactly size - 4 gives an empty vector.
  if (block.size() < 4) return {};
  const std::size_t offset = std::size_t(block[0]) << 24 | std::size_t(block[1]) << 16 |
                             std::size_t(block[2]) << 8 | block[3];
  if (offset > block.size() - 4) return {};
  return std::vector<unsigned char>(block.begin() + 4 + static_cast<std::ptrdiff_t>(offset), block.end());
}

void read_metadata(const heif_image_handle* handle, std::size_t file_size,
                   plumo::EmbeddedMetadata& metadata, DecodeOutcome& outcome) {
  // A null type filter counts and lists blocks of every type.
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  if (count > 0) {
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    const int listed = heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
    // Only the ids libheif actually listed are read, which may be fewer than the count asked for.
    for (int i = 0; i < listed; ++i) {
      const char* type = heif_image_handle_get_metadata_type(handle, ids[i]);
      const char* content = heif_image_handle_get_metadata_content_type(handle, ids[i]);
      const bool exif = type && std::strcmp(type, "Exif") == 0;
      const bool xmp = type && std::strcmp(type, "mime") == 0 && content &&
                       std::strcmp(content, "application/rdf+xml") == 0;
      if (!exif && !xmp) continue;
      const std::size_t size = heif_image_handle_get_metadata_size(handle, ids[i]);
      // The size libheif declares is bounded by the file size before the block is allocated.
      if (size == 0 || size > file_size) continue;  // a block is never larger than its file
      std::vector<unsigned char> block(size);
      if (heif_image_handle_get_metadata(handle, ids[i], block.data()).code != heif_error_Ok) {
        outcome.warnings.push_back("a metadata block of the HEIF file cannot be read");
        continue;
      }
      // The first EXIF and the first XMP block are kept; later ones of the same kind are read but
      // dropped.
      if (exif && metadata.exif.empty()) metadata.exif = exif_from_block(block);
      if (xmp && metadata.xmp.empty()) metadata.xmp.swap(block);
    }
  }
  const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle);
  // Only raw profiles (prof and rICC) are copied; an nclx description carries no bytes here and
  // leaves icc empty.
  if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size > 0 && size <= file_size) {
      metadata.icc.resize(size);
      if (heif_image_handle_get_raw_color_profile(handle, metadata.icc.data()).code != heif_error_Ok) {
        metadata.icc.clear();
        outcome.warnings.push_back("the ICC profile of the HEIF file cannot be read");
      }
    }
  }
}

// RGB(A) rows from libheif into BGR(A) rows; samples of more than 8 bits (16-bit little-endian
// words holding `bits` bits) keep their top 8, as a 16-bit PNG's are narrowed.
void copy_rows(const heif_image* image, int bits, const plumo::ImageShape& shape,
               const plumo::PixelDestination& destination) {
  int stride = 0;
  // The stride is libheif's row length in bytes, which may exceed width * channels * bytes per
  // sample.
  const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  const int channels = shape.channels;
  for (int y = 0; y < shape.height; ++y) {
    const uint8_t* in = plane + std::size_t(stride) * std::size_t(y);
    unsigned char* out = destination.pixels + destination.stride * std::size_t(y);
    for (int x = 0; x < shape.width; ++x, out += channels) {
      unsigned char rgba[4] = {};
      for (int c = 0; c < channels; ++c) {
        if (bits <= 8) {
          rgba[c] = in[std::size_t(x) * channels + c];
        } else {
          // Deep samples take two bytes each, low byte first; with 10 bits, 1023 shifted right by
          // 2 gives 255.
          const std::size_t at = 2 * (std::size_t(x) * channels + c);
          const unsigned sample = unsigned(in[at]) | unsigned(in[at + 1]) << 8;
          rgba[c] = static_cast<unsigned char>(sample >> (bits - 8));
        }
      }
      // libheif delivers RGB(A); the destination is BGR(A), so red and blue swap and alpha stays
      // last.
      out[0] = rgba[2];
      out[1] = rgba[1];
      out[2] = rgba[0];
      if (channels == 4) out[3] = rgba[3];
    }
  }
}

void decode(const unsigned char* bytes, std::size_t size, const plumo::PluginDecodeRequest& request,
            DecodeOutcome& outcome) {
  static std::once_flag initialised;
  // heif_init runs once per process, even when several threads decode at the same time.
  std::call_once(initialised, [] { heif_init(nullptr); });

  std::unique_ptr<heif_context, ContextRelease> context(heif_context_alloc());
  if (!context) {
    outcome.error = "out of memory for libheif";
    return;
  }
  // Reading without a copy means `bytes` must outlive the context, which this function frees
  // before returning.
  if (failed(heif_context_read_from_memory_without_copy(context.get(), bytes, size, nullptr), outcome)) return;
  heif_image_handle* primary = nullptr;
  if (failed(heif_context_get_primary_image_handle(context.get(), &primary), outcome)) return;
  std::unique_ptr<heif_image_handle, HandleRelease> handle(primary);

  // Alpha is produced only when asked for and present in the file; otherwise the shape has 3
  // channels.
  const bool alpha = request.channels == DecodedChannels::colour_and_alpha &&
                     heif_image_handle_has_alpha_channel(handle.get());
  outcome.shape.width = heif_image_handle_get_width(handle.get());
  outcome.shape.height = heif_image_handle_get_height(handle.get());
  outcome.shape.channels = alpha ? 4 : 3;
  if (outcome.shape.width <= 0 || outcome.shape.height <= 0) {
    outcome.error = "the HEIF image declares no size";
    return;
  }
  // The coded size (before a rotation or crop) is what the decoder allocates.
  const std::uint64_t coded = std::uint64_t(std::max(0, heif_image_handle_get_ispe_width(handle.get()))) *
                              std::uint64_t(std::max(0, heif_image_handle_get_ispe_height(handle.get())));
  // Both the displayed and the coded size must fit: with a limit of 12,000,000, a 4000x3000 image
  // passes, but one whose coded size is 4032x3024 is refused even if cropped smaller.
  if (std::uint64_t(outcome.shape.width) * std::uint64_t(outcome.shape.height) > request.max_pixels ||
      coded > request.max_pixels) {
    outcome.status = DecodeStatus::too_large;
    return;
  }
  // Metadata is read before decoding, so the outcome carries it even when a later step fails.
  read_metadata(handle.get(), size, outcome.metadata, outcome);

  const int luma_bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
  const bool deep = luma_bits > 8;
  // More than 8 luma bits asks for 16-bit little-endian interleaved samples, which copy_rows
  // narrows; otherwise 8-bit RGB or RGBA.
  const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  std::unique_ptr<heif_decoding_options, OptionsRelease> options(heif_decoding_options_alloc());
  heif_image* decoded_image = nullptr;
  if (failed(heif_decode_image(handle.get(), &decoded_image, heif_colorspace_RGB, chroma, options.get()), outcome)) {
    return;
  }
  std::unique_ptr<heif_image, ImageRelease> image(decoded_image);
  const int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
  // The bit range must stay within 8 to 16 and agree with the depth asked for, since copy_rows
  // reads one or two bytes per sample on that basis.
  if (heif_image_get_width(image.get(), heif_channel_interleaved) != outcome.shape.width ||
      heif_image_get_height(image.get(), heif_channel_interleaved) != outcome.shape.height ||
      bits < 8 || bits > 16 || (bits > 8) != deep) {
    outcome.error = "libheif's decoded image differs from the declared one";
    return;
  }
  // The chooser is called only after libheif has decoded the image, so no destination is requested
  // for a decode that failed.
  const plumo::PixelDestination destination = (*request.choose_destination)(outcome.shape);
  if (destination.pixels == nullptr || destination.stride < outcome.shape.row_bytes()) {
    outcome.status = DecodeStatus::declined;
    return;
  }
  copy_rows(image.get(), bits, outcome.shape, destination);
  outcome.status = DecodeStatus::decoded;
}

}  // namespace

PLUMO_CODEC_PLUGIN_EXPORT const char* plumo_codec_plugin_interface() { return PLUMO_CODEC_PLUGIN_INTERFACE; }

PLUMO_CODEC_PLUGIN_EXPORT void plumo_heif_decode(const unsigned char* bytes, std::size_t size,
                                                 const plumo::PluginDecodeRequest* request,
                                                 plumo::DecodeOutcome* outcome) {
  try {
    // No exception crosses the exported C boundary; every one becomes an unreadable status with a
    // message.
    decode(bytes, size, *request, *outcome);
  } catch (const std::exception& failure) {
    outcome->status = DecodeStatus::unreadable;
    outcome->error = failure.what();
  } catch (...) {
    outcome->status = DecodeStatus::unreadable;
    outcome->error = "libheif failed";
  }
}
