// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/jpeg_metadata_segments.hpp"

#include <cstring>

#include "photo_file/metadata/carried_edits.hpp"
#include "photo_file/metadata/exif_payload.hpp"
#include "photo_file/metadata/jpeg_segments.hpp"

namespace plumo {
namespace metadata_detail {

namespace {

constexpr size_t most_payload_bytes = 65533;  // a segment's length field counts itself
const std::string exif_header("Exif\0\0", 6);
const std::string xmp_header("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string icc_header("ICC_PROFILE\0", 12);
const std::string over_a_segment = "over 64 KB, more than a JPEG segment holds";

void append_segment(Bytes& out, unsigned char marker, const std::string& payload) {
  const size_t length = payload.size() + 2;
  out.insert(out.end(), {0xff, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
  out.insert(out.end(), payload.begin(), payload.end());
}

// Copies a JPEG input's own segments: a JFXX extension first, then the rest in their order.
Bytes copied_segments(const CarriedBlocks& source, cv::Size size, std::vector<Drop>& drops) {
  const std::string& all = source.jpeg_segments;
  // The carried segments, with a start marker before them so that the one walk reads them.
  Bytes walked = {0xff, 0xd8};
  walked.insert(walked.end(), all.begin(), all.end());
  Bytes extensions;
  Bytes rest;
  bool seen[block_count] = {};
  bool exif_edited = false;
  for_each_jpeg_segment(walked.data(), walked.size(), [&](const JpegSegment& segment) {
    std::string payload(reinterpret_cast<const char*>(segment.payload), segment.size);
    const int block = jpeg_segment_block(segment);
    if (block >= 0) seen[block] = true;
    if (segment.marker == 0xe0 && payload.compare(0, 5, "JFXX\0", 5) == 0) {
      append_segment(extensions, segment.marker, payload);
      return;
    }
    if (block == exif_block && payload.compare(0, 6, exif_header) == 0) {
      // Each EXIF segment is edited; a second one's faults are the first's, named once.
      std::vector<Drop> edit_drops;
      payload = exif_header + exif_for_output(payload.substr(6), size, source.mark_upright, edit_drops);
      if (!exif_edited) drops.insert(drops.end(), edit_drops.begin(), edit_drops.end());
      exif_edited = true;
    } else if (block == xmp_block && payload.compare(0, xmp_header.size(), xmp_header) == 0) {
      // The packet's padding takes up a longer number as a rule; where it has none and the
      // segment is full, the packet stays as it was.
      std::vector<Drop> edit_drops;
      const std::string edited =
          xmp_header + xmp_for_output(payload.substr(xmp_header.size()), size, source.mark_upright, edit_drops);
      if (edited.size() <= most_payload_bytes) {
        payload = edited;
        drops.insert(drops.end(), edit_drops.begin(), edit_drops.end());
      } else {
        drops.push_back(Drop{block_names[xmp_block], "its pixel size not set: its segment has no room", true});
      }
    }
    append_segment(rest, segment.marker, payload);
  });
  for (int block = 0; block < block_count; ++block) {
    if (seen[block] && !source.not_understood[block].empty()) {
      drops.push_back(Drop{block_names[block], source.not_understood[block], true});
    }
  }
  extensions.insert(extensions.end(), rest.begin(), rest.end());
  return extensions;
}

// The payload of an APP13 segment: a Photoshop resource block holding `iim` as its IPTC
// resource, or nothing when it does not fit one segment.
std::string photoshop_iptc_payload(const std::string& iim) {
  // "Photoshop 3.0\0", then one resource: "8BIM", its id, an empty name padded to an even
  // length, the data's length and the data, padded to an even length.
  std::string payload("Photoshop 3.0\0" "8BIM\x04\x04\0\0", 22);
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(iim.size() >> shift);
  payload += iim;
  if (iim.size() % 2 != 0) payload += '\0';
  return payload.size() <= most_payload_bytes ? payload : std::string();
}

// Segments made from the blocks of a PNG, TIFF or WebP input.
Bytes made_segments(const CarriedBlocks& source, cv::Size size, std::vector<Drop>& drops) {
  Bytes out;
  const std::string& exif = source.block[exif_block];
  if (!exif.empty()) {
    if (exif_header.size() + exif.size() > most_payload_bytes) {
      drops.push_back(Drop{block_names[exif_block], over_a_segment});
    } else {
      append_segment(out, 0xe1, exif_header + exif_for_output(exif, size, source.mark_upright, drops));
      if (!source.not_understood[exif_block].empty()) {
        drops.push_back(Drop{block_names[exif_block], source.not_understood[exif_block], true});
      }
    }
  }
  const std::string& xmp = source.block[xmp_block];
  if (!xmp.empty()) {
    if (xmp_header.size() + xmp.size() > most_payload_bytes) {
      drops.push_back(Drop{block_names[xmp_block], over_a_segment});
    } else {
      append_segment(out, 0xe1, xmp_header + xmp);
    }
  }
  const std::string& icc = source.block[icc_block];
  if (!icc.empty()) {
    // Chunks of a profile: "ICC_PROFILE\0", the chunk's number from 1, the count, its bytes.
    constexpr size_t chunk_bytes = most_payload_bytes - 14;
    const size_t chunks = (icc.size() + chunk_bytes - 1) / chunk_bytes;
    if (chunks > 255) {
      drops.push_back(Drop{block_names[icc_block], "over 16 MB, more than a JPEG's 255 profile segments hold"});
    } else {
      for (size_t chunk = 0; chunk < chunks; ++chunk) {
        std::string payload = icc_header;
        payload += static_cast<char>(chunk + 1);
        payload += static_cast<char>(chunks);
        payload += icc.substr(chunk * chunk_bytes, chunk_bytes);
        append_segment(out, 0xe2, payload);
      }
    }
  }
  const std::string& iptc = source.block[iptc_block];
  if (!iptc.empty()) {
    const std::string payload = photoshop_iptc_payload(iptc);
    if (payload.empty()) {
      drops.push_back(Drop{block_names[iptc_block], over_a_segment});
    } else {
      append_segment(out, 0xed, payload);
    }
  }
  const std::string& comment = source.block[comment_block];
  if (!comment.empty()) {
    if (comment.size() > most_payload_bytes) {
      drops.push_back(Drop{block_names[comment_block], over_a_segment});
    } else {
      append_segment(out, 0xfe, comment);
    }
  }
  return out;
}

}  // namespace

std::vector<Drop> put_jpeg_metadata(Bytes& jpeg, cv::Size size, const CarriedBlocks& source) {
  std::vector<Drop> drops;
  const Bytes segments = source.from_jpeg ? copied_segments(source, size, drops) : made_segments(source, size, drops);
  if (segments.empty() || jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return drops;
  size_t at = 2;
  if (jpeg.size() >= 11 && jpeg[2] == 0xff && jpeg[3] == 0xe0 && std::memcmp(&jpeg[6], "JFIF\0", 5) == 0) {
    const size_t length = (size_t(jpeg[4]) << 8) | jpeg[5];
    if (4 + length <= jpeg.size()) at = 4 + length;
  }
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segments.begin(), segments.end());
  return drops;
}

}  // namespace metadata_detail
}  // namespace plumo
