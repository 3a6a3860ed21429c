// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/photo_metadata.hpp"

#include <cstdlib>
#include <new>

#include "photo_file/decoding_protocol.hpp"
#include "photo_file/metadata/exiv2_bridge.hpp"
#include "photo_file/metadata/jpeg_segments.hpp"
#include "photo_file/metadata/metadata_blocks.hpp"
#include "photo_file/metadata/png_chunks.hpp"
#include "photo_file/metadata/tiff_fields.hpp"
#include "photo_file/photo_format.hpp"

namespace plumo {

using namespace metadata_detail;

static_assert(decoded_metadata_most_bytes == most_kept_bytes,
              "the decoding process hands back as much metadata as the metadata layer keeps");

namespace {

// A JPEG or PNG whose segments or chunks are all the image's own holds no block for the library:
// the sorting walk alone (ours, over a few header bytes here) gives its resolution, and no
// child is started. False where the library's child must read the file.
bool sorted_without_library(const unsigned char* data, std::size_t size, PhotoFormat format, SortedInput& sorted) {
  const bool image_only = (format == PhotoFormat::jpeg && jpeg_holds_only_coding_segments(data, size)) ||
                          (format == PhotoFormat::png && png_holds_only_image_chunks(data, size));
  if (!image_only) return false;
  try {
    if (!(format == PhotoFormat::jpeg ? sort_jpeg(data, size, sorted) : sort_png(data, size, sorted))) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const Bytes& part : sorted.part) {
    if (!part.empty()) return false;
  }
  return true;
}

}  // namespace

struct PhotoMetadata::Contents {
  CarriedBlocks blocks;
  std::vector<Drop> read_drops;

  bool carries_anything() const {
    for (const std::string& block : blocks.block) {
      if (!block.empty()) return true;
    }
    return !blocks.jpeg_segments.empty() || !blocks.png_text.empty() || blocks.resolution.known();
  }
};

namespace {

MetadataReport report_of(const std::vector<Drop>& drops) {
  std::vector<Drop> left_out;
  std::vector<Drop> as_it_stands;
  for (const Drop& drop : drops) (drop.copied ? as_it_stands : left_out).push_back(drop);
  return MetadataReport{reason_line(left_out), reason_line(as_it_stands)};
}

// The record of a read in the child, into the blocks it carries and the drops of the read;
// false when the record is cut or malformed.
bool take_read_record(const std::string& record, CarriedBlocks& blocks, std::vector<Drop>& drops, int& orientation,
                      int& displayed) {
  const bool whole = for_each_field(record, [&](char tag, const std::string& bytes) {
    if (tag >= '0' && tag < '0' + block_count) blocks.block[tag - '0'] = bytes;
    if (tag == 'x') blocks.xmp_error = bytes;
    if (tag == 'e') blocks.xmp_extension_fault = bytes;
    if (tag == 'p') blocks.photoshop_resources = static_cast<size_t>(std::strtoull(bytes.c_str(), nullptr, 10));
    if (tag == 'u' && bytes.size() >= 2 && bytes[0] >= '0' && bytes[0] < '0' + block_count) {
      blocks.not_understood[bytes[0] - '0'] = bytes.substr(2);
      blocks.nothing_understood[bytes[0] - '0'] = bytes[1] == '1';
    }
    if (tag == 'j') {
      blocks.jpeg_segments = bytes;
      blocks.from_jpeg = true;
    }
    if (tag == 't') blocks.png_text = bytes;
    if (tag == 'o') orientation = std::atoi(bytes.c_str());
    if (tag == 'v') displayed = std::atoi(bytes.c_str());
    if (tag == 'r') blocks.resolution = resolution_of_field(bytes);
    if (tag == 'd') drops.push_back(drop_of_field(bytes));
  });
  if (!blocks.xmp_error.empty() && blocks.block[xmp_block].empty()) blocks.xmp_error.clear();
  return whole;
}

}  // namespace

PhotoMetadata::PhotoMetadata() = default;
PhotoMetadata::~PhotoMetadata() = default;
PhotoMetadata::PhotoMetadata(PhotoMetadata&&) noexcept = default;
PhotoMetadata& PhotoMetadata::operator=(PhotoMetadata&&) noexcept = default;

bool PhotoMetadata::empty() const { return contents_ == nullptr && problem_.empty(); }

const std::string& PhotoMetadata::problem() const { return problem_; }

bool PhotoMetadata::carries_anything() const {
  return contents_ != nullptr && contents_->carries_anything();
}

int PhotoMetadata::displayed_orientation(PhotoFormat output_format) const {
  return carries_metadata(output_format) && carries_anything() ? displayed_orientation_ : 1;
}

PhotoMetadata PhotoMetadata::read(const unsigned char* data, std::size_t size, const SandboxLimits& limits) {
  PhotoMetadata metadata;
  const PhotoFormat format = photo_format_of(data, size);
  if (!carries_metadata(format)) return metadata;
  SortedInput sorted;
  if (sorted_without_library(data, size, format, sorted)) {
    auto contents = std::make_unique<Contents>();
    if (sorted.resolution.known()) contents->blocks.resolution = sorted.resolution;
    contents->read_drops = sorted.drops;
    metadata.problem_ = report_of(contents->read_drops).not_copied;
    if (contents->carries_anything() || !contents->read_drops.empty()) metadata.contents_ = std::move(contents);
    return metadata;
  }
  // The library is made ready here, before any child: the child then only uses it.
  prepare_library();
  std::string record;
  // The child holds the file already (it shares this process's pages); its parts sorted by
  // block, and the library's reading of them, cost about one copy more, and a JPEG's segments
  // kept as they stand (with the record that carries them back) one more.
  const SandboxLimits read_limits = limits.scaled_for(size, 2, false);
  if (!run_in_sandbox([&] { return read_in_child(data, size, format); }, read_limits, record)) {
    metadata.problem_ = "the metadata could not be read within its limits";
    return metadata;
  }
  auto contents = std::make_unique<Contents>();
  int orientation = 0;
  int displayed = 1;
  if (!take_read_record(record, contents->blocks, contents->read_drops, orientation, displayed)) {
    metadata.problem_ = "the metadata could not be read within its limits";
    return metadata;
  }
  if (format == PhotoFormat::tiff && orientation >= 2 && orientation <= 8) {
    contents->blocks.mark_upright = tiff_reader_applies_orientation(orientation);
  }
  if (displayed >= 2 && displayed <= 8 && !contents->blocks.mark_upright) metadata.displayed_orientation_ = displayed;
  metadata.problem_ = report_of(contents->read_drops).not_copied;
  if (contents->carries_anything() || !contents->read_drops.empty()) metadata.contents_ = std::move(contents);
  return metadata;
}

PhotoMetadata PhotoMetadata::from_embedded(const std::string& exif, const std::string& xmp, const std::string& icc,
                                           const std::string& left_out, const SandboxLimits& limits) {
  PhotoMetadata metadata;
  auto contents = std::make_unique<Contents>();
  if (!left_out.empty()) contents->read_drops.push_back(Drop{"", left_out});
  if (!exif.empty() || !xmp.empty() || !icc.empty()) {
    // Some writers open the payload with a JPEG segment's "Exif\0\0" after the offset to it.
    const size_t skipped = exif.compare(0, 6, std::string("Exif\0\0", 6)) == 0 ? 6 : 0;
    const std::string payload = exif.substr(skipped);
    prepare_library();
    std::string record;
    const SandboxLimits read_limits = limits.scaled_for(exif.size() + xmp.size() + icc.size(), 2, false);
    int orientation = 0;
    int displayed = 1;
    if (!run_in_sandbox([&] { return read_embedded_in_child(payload, xmp, icc); }, read_limits, record) ||
        !take_read_record(record, contents->blocks, contents->read_drops, orientation, displayed)) {
      metadata.problem_ = "the metadata could not be read within its limits";
      return metadata;
    }
  }
  // The decoder turned and mirrored the pixels by the container's own transformations: the
  // output is upright, and what its EXIF or XMP said of the orientation is set to 1.
  contents->blocks.mark_upright = true;
  metadata.problem_ = report_of(contents->read_drops).not_copied;
  if (contents->carries_anything() || !contents->read_drops.empty()) metadata.contents_ = std::move(contents);
  return metadata;
}

MetadataReport PhotoMetadata::apply_to(std::vector<unsigned char>& encoded, cv::Size size,
                                    const SandboxLimits& limits) const {
  if (contents_ == nullptr) return MetadataReport{problem_, ""};
  const Contents& source = *contents_;
  std::vector<Drop> drops = source.read_drops;
  if (!source.carries_anything()) return report_of(drops);
  prepare_library();
  std::string record;
  // The library copies the output it edits, the edited bytes are copied again for the resolution
  // and the record, and a failed write is tried block by block: the limits grow with the bytes.
  size_t block_bytes = 0;
  for (const std::string& block : source.blocks.block) block_bytes += block.size();
  block_bytes += source.blocks.jpeg_segments.size() + source.blocks.png_text.size();
  const SandboxLimits write_limits = limits.scaled_for(encoded.size() + block_bytes, 6, true);
  if (!run_in_sandbox([&] { return apply_in_child(encoded, size, source.blocks); }, write_limits, record)) {
    drops.push_back(Drop{"", "the metadata could not be written within its limits"});
    return report_of(drops);
  }
  std::string bytes;
  bool changed = false;
  std::vector<Drop> written_drops;
  const bool whole = for_each_field(record, [&](char tag, const std::string& field) {
    if (tag == 'b') {
      bytes = field;
      changed = true;
    }
    if (tag == 'd') written_drops.push_back(drop_of_field(field));
  });
  if (!whole) {
    drops.push_back(Drop{"", "the metadata could not be written within its limits"});
    return report_of(drops);
  }
  if (changed) encoded.assign(bytes.begin(), bytes.end());
  drops.insert(drops.end(), written_drops.begin(), written_drops.end());
  return report_of(drops);
}

}  // namespace plumo
