// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/photo_metadata.hpp"

#include <cstdlib>

#include "photo_file/metadata/exiv2_bridge.hpp"
#include "photo_file/metadata/metadata_blocks.hpp"
#include "photo_file/metadata/tiff_fields.hpp"
#include "photo_file/photo_format.hpp"

namespace plumo {

using namespace metadata_detail;

struct PhotoMetadata::Contents {
  CarriedBlocks blocks;
  std::vector<Drop> read_drops;

  bool carries_anything() const {
    for (const std::string& block : blocks.block) {
      if (!block.empty()) return true;
    }
    return !blocks.jpeg_segments.empty() || blocks.resolution.known();
  }
};

PhotoMetadata::PhotoMetadata() = default;
PhotoMetadata::~PhotoMetadata() = default;
PhotoMetadata::PhotoMetadata(PhotoMetadata&&) noexcept = default;
PhotoMetadata& PhotoMetadata::operator=(PhotoMetadata&&) noexcept = default;

bool PhotoMetadata::empty() const { return contents_ == nullptr && problem_.empty(); }

const std::string& PhotoMetadata::problem() const { return problem_; }

bool PhotoMetadata::carries_anything() const {
  return contents_ != nullptr && contents_->carries_anything();
}

PhotoMetadata PhotoMetadata::read(const unsigned char* data, std::size_t size, const SandboxLimits& limits) {
  PhotoMetadata metadata;
  const PhotoFormat format = photo_format_of(data, size);
  if (!carries_metadata(format)) return metadata;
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
  const bool whole = for_each_field(record, [&](char tag, const std::string& bytes) {
    if (tag >= '0' && tag < '0' + block_count) contents->blocks.block[tag - '0'] = bytes;
    if (tag == 'x') contents->blocks.xmp_error = bytes;
    if (tag == 'u' && bytes.size() >= 2 && bytes[0] >= '0' && bytes[0] < '0' + block_count) {
      contents->blocks.not_understood[bytes[0] - '0'] = bytes.substr(2);
      contents->blocks.nothing_understood[bytes[0] - '0'] = bytes[1] == '1';
    }
    if (tag == 'j') {
      contents->blocks.jpeg_segments = bytes;
      contents->blocks.from_jpeg = true;
    }
    if (tag == 'o') orientation = std::atoi(bytes.c_str());
    if (tag == 'r') contents->blocks.resolution = resolution_of_field(bytes);
    if (tag == 'd') contents->read_drops.push_back(drop_of_field(bytes));
  });
  if (!whole) {
    metadata.problem_ = "the metadata could not be read within its limits";
    return metadata;
  }
  if (contents->blocks.xmp_error.empty() == false && contents->blocks.block[xmp_block].empty()) {
    contents->blocks.xmp_error.clear();
  }
  if (format == PhotoFormat::tiff && orientation >= 2 && orientation <= 8) {
    contents->blocks.mark_upright = tiff_reader_applies_orientation(orientation);
  }
  metadata.problem_ = reason_line(contents->read_drops);
  if (contents->carries_anything() || !contents->read_drops.empty()) metadata.contents_ = std::move(contents);
  return metadata;
}

std::string PhotoMetadata::apply_to(std::vector<unsigned char>& encoded, cv::Size size,
                                    const SandboxLimits& limits) const {
  if (contents_ == nullptr) return problem_;
  const Contents& source = *contents_;
  std::vector<Drop> drops = source.read_drops;
  if (!source.carries_anything()) return reason_line(drops);
  prepare_library();
  std::string record;
  // The library copies the output it edits, the edited bytes are copied again for the resolution
  // and the record, and a failed write is tried block by block: the limits grow with the bytes.
  size_t block_bytes = 0;
  for (const std::string& block : source.blocks.block) block_bytes += block.size();
  block_bytes += source.blocks.jpeg_segments.size();
  const SandboxLimits write_limits = limits.scaled_for(encoded.size() + block_bytes, 6, true);
  if (!run_in_sandbox([&] { return apply_in_child(encoded, size, source.blocks); }, write_limits, record)) {
    drops.push_back(Drop{"", "the metadata could not be written within its limits"});
    return reason_line(drops);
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
    return reason_line(drops);
  }
  if (changed) encoded.assign(bytes.begin(), bytes.end());
  drops.insert(drops.end(), written_drops.begin(), written_drops.end());
  return reason_line(drops);
}

}  // namespace plumo
