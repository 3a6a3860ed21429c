// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/jpeg_segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "photo_file/metadata/byte_cursor.hpp"

namespace plumo {
namespace metadata_detail {

namespace {

// JFIF: "JFIF\0", version, units (1 per inch, 2 per centimetre), x density, y density.
Resolution jfif_resolution(const Bytes& payload) {
  // The JFIF payload needs 12 bytes: identifier (0–4), version (5–6), units (7), then 16-bit
  // big-endian x and y densities (8–11). Units 0 gives an aspect ratio only and leaves the
  // resolution unknown.
  Resolution r;
  if (payload.size() < 12 || std::memcmp(payload.data(), "JFIF\0", 5) != 0) return r;
  const int units = payload[7];
  const double x = (payload[8] << 8) | payload[9];
  const double y = (payload[10] << 8) | payload[11];
  if (units == 1) r = Resolution{x, y, false};
  // Per-centimetre densities become dots per inch, and the unit is remembered, e.g. 118 per cm
  // gives 299.72 dpi with `centimetres` set.
  if (units == 2) r = Resolution{x * 2.54, y * 2.54, true};
  return r;
}

uint16_t density(double value) {
  // JFIF densities are 16-bit and a zero density carries no resolution, so the rounded value is
  // held to 1..65535, e.g. 0.3 gives 1 and 70000 gives 65535.
  return static_cast<uint16_t>(std::min(65535.0, std::max(1.0, std::round(value))));
}

}  // namespace

bool for_each_jpeg_segment(const unsigned char* data, size_t size,
                           const std::function<void(const JpegSegment&)>& visit) {
  ByteCursor file(data, size);
  unsigned char head[2];
  // Only data that opens with SOI (ff d8) counts as a JPEG; any later stop still returns true.
  if (!file.read(head, 2) || head[0] != 0xff || head[1] != 0xd8) return false;
  for (;;) {
    unsigned char byte = 0;
    // A byte other than 0xff where a marker should stand ends the walk.
    if (!file.read(&byte, 1) || byte != 0xff) break;
    // Fill bytes before a marker are skipped; if the data runs out, `byte` stays 0xff and the
    // check below ends the walk.
    while (byte == 0xff) {
      if (!file.read(&byte, 1)) break;
    }
    const unsigned char marker = byte;
    // EOI, SOS, a second SOI or a run of 0xff to the end stops the walk before any entropy-coded
    // data.
    if (marker == 0xd9 || marker == 0xda || marker == 0xd8 || marker == 0xff) break;
    // RSTn and TEM stand alone with no length field.
    if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
    unsigned char length_bytes[2];
    if (!file.read(length_bytes, 2)) break;
    const size_t length = (size_t(length_bytes[0]) << 8) | length_bytes[1];
    // The length counts its own two bytes, so anything under 2 is malformed.
    if (length < 2) break;
    const unsigned char* payload = file.here();
    // The skip is checked before `visit`, so every payload passed on lies wholly inside the data.
    if (!file.skip(length - 2)) break;
    visit(JpegSegment{marker, payload, length - 2});
  }
  return true;
}

int jpeg_segment_block(const JpegSegment& segment) {
  const auto opens = [&](const char* prefix, size_t length) {
    return segment.size >= length && std::memcmp(segment.payload, prefix, length) == 0;
  };
  if (segment.marker == 0xe1 && opens("Exif\0", 5)) return exif_block;
  // The XMP identifier is 29 bytes with its NUL; an extension segment's identifier differs, so it
  // gets -1.
  if (segment.marker == 0xe1 && opens("http://ns.adobe.com/xap/1.0/\0", 29)) return xmp_block;
  if (segment.marker == 0xe2 && opens("ICC_PROFILE\0", 12)) return icc_block;
  if (segment.marker == 0xed && opens("Photoshop 3.0\0", 14)) return iptc_block;
  if (segment.marker == 0xfe) return comment_block;
  return -1;
}

bool sort_jpeg(const unsigned char* data, size_t size, SortedInput& sorted) {
  // Each part starts as SOI, so the segments added below form a small JPEG of their own.
  for (Bytes& part : sorted.part) part = {0xff, 0xd8};
  // The frame's components first: whether an Adobe segment's colour transform is the output's.
  int components = 0;
  // A first pass reads the component count from the first SOFn frame header (precision, height,
  // width, then components at byte 5); DHT (c4), JPG (c8) and DAC (cc) share that marker range but
  // are not frames.
  const bool jpeg = for_each_jpeg_segment(data, size, [&](const JpegSegment& segment) {
    const unsigned char marker = segment.marker;
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame && components == 0 && segment.size >= 6) components = segment.payload[5];
  });
  if (!jpeg) return false;
  size_t kept = 0;
  bool cut = false;
  for_each_jpeg_segment(data, size, [&](const JpegSegment& segment) {
    const unsigned char marker = segment.marker;
    const bool metadata = (marker >= 0xe0 && marker <= 0xef) || marker == 0xfe;
    if (!metadata) return;
    // Each segment costs its payload plus 4 bytes of marker and length; one that would pass
    // `most_kept_bytes` is skipped and the cut is reported.
    if (kept + segment.size + 4 > most_kept_bytes) {
      cut = true;
      return;
    }
    kept += segment.size + 4;
    const Bytes payload(segment.payload, segment.payload + segment.size);
    const bool jfif = marker == 0xe0 && starts_with(payload, "JFIF\0", 5);
    // Only the first JFIF segment gives the resolution.
    if (jfif && !sorted.resolution.known()) sorted.resolution = jfif_resolution(payload);
    // Adobe: "Adobe", version, two flag words, then the colour transform (1 is YCbCr).
    const bool adobe = marker == 0xee && starts_with(payload, "Adobe", 5) && payload.size() >= 12;
    // An Adobe segment is copied only when it says YCbCr (1) on a 3-component frame, e.g.
    // transform 0 on three components is not.
    const bool other_transform = adobe && !(payload[11] == 1 && components == 3);
    if (!jfif && !other_transform) {
      // The length field is rewritten from the payload size plus its own two bytes.
      sorted.jpeg_copied.insert(sorted.jpeg_copied.end(), {0xff, marker, static_cast<unsigned char>((segment.size + 2) >> 8),
                                                           static_cast<unsigned char>(segment.size + 2)});
      sorted.jpeg_copied.insert(sorted.jpeg_copied.end(), payload.begin(), payload.end());
    }
    const int block = jpeg_segment_block(segment);
    if (block < 0) return;
    // The first EXIF payload is kept without its 6-byte "Exif\0\0" header, leaving the TIFF
    // structure.
    if (block == exif_block && sorted.exif_payload.empty() && payload.size() > 6) {
      sorted.exif_payload.assign(payload.begin() + 6, payload.end());
    }
    Bytes& part = sorted.part[block];
    part.insert(part.end(), {0xff, marker, static_cast<unsigned char>((segment.size + 2) >> 8),
                             static_cast<unsigned char>(segment.size + 2)});
    part.insert(part.end(), payload.begin(), payload.end());
  });
  if (cut) sorted.drops.push_back(Drop{"", "the metadata past its first 256 MB left out"});
  for (Bytes& part : sorted.part) {
    // A part still holding only its SOI got no segment and is emptied; any other is closed with
    // EOI.
    if (part.size() == 2) {
      part.clear();
    } else {
      part.insert(part.end(), {0xff, 0xd9});
    }
  }
  return true;
}

bool jpeg_holds_only_coding_segments(const unsigned char* data, size_t size) {
  ByteCursor file(data, size);
  unsigned char head[2];
  if (!file.read(head, 2) || head[0] != 0xff || head[1] != 0xd8) return false;
  for (;;) {
    unsigned char segment[4];
    // Each segment is read as ff, marker and a 2-byte length.
    if (!file.read(segment, 4) || segment[0] != 0xff) return false;
    const unsigned char marker = segment[1];
    if (marker == 0xda) return true;  // the first scan: sort_jpeg stops here too
    const size_t length = (size_t(segment[2]) << 8) | segment[3];
    if (length < 2) return false;
    // This range also holds DHT (c4) and DAC (cc); only c8 is left out.
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc8;  // SOFn, DHT, DAC
    const bool tables = marker == 0xdb || marker == 0xdd;                   // DQT, DRI
    if (marker == 0xe0) {
      unsigned char identifier[5];
      // APP0 passes only as JFIF; the 5 identifier bytes read here plus the 2 length bytes leave
      // `length - 7` to skip.
      if (length < 7 || !file.read(identifier, 5) || std::memcmp(identifier, "JFIF\0", 5) != 0) return false;
      if (!file.skip(length - 7)) return false;
      continue;
    }
    // Any other segment before the scan, e.g. APP1 or COM, means the file may hold a block.
    if (!frame && !tables) return false;
    if (!file.skip(length - 2)) return false;
  }
}

Bytes without_block_segments(const Bytes& segments, int block) {
  // The walker demands an SOI first, so one is put before the bare segments.
  Bytes walked = {0xff, 0xd8};
  walked.insert(walked.end(), segments.begin(), segments.end());
  Bytes kept;
  for_each_jpeg_segment(walked.data(), walked.size(), [&](const JpegSegment& segment) {
    const bool extension = segment.marker == 0xe1 && segment.size >= 35 &&
                           std::memcmp(segment.payload, "http://ns.adobe.com/xmp/extension/\0", 35) == 0;
    if (jpeg_segment_block(segment) == block || (block == xmp_block && extension)) return;
    // `payload - 4` reaches back to the ff, marker and length bytes, so the whole segment is
    // copied.
    kept.insert(kept.end(), segment.payload - 4, segment.payload + segment.size);
  });
  return kept;
}

Bytes without_multi_picture_index(const Bytes& segments) {
  Bytes walked = {0xff, 0xd8};
  walked.insert(walked.end(), segments.begin(), segments.end());
  Bytes kept;
  for_each_jpeg_segment(walked.data(), walked.size(), [&](const JpegSegment& segment) {
    if (segment.marker == 0xe2 && segment.size >= 4 && std::memcmp(segment.payload, "MPF\0", 4) == 0) return;
    kept.insert(kept.end(), segment.payload - 4, segment.payload + segment.size);
  });
  return kept;
}

void set_jfif_density(Bytes& jpeg, const Resolution& r) {
  // The encoder's output must open with SOI and then APP0 "JFIF\0" at offset 6; units then sit at
  // 13 and the densities at 14–17.
  if (jpeg.size() < 20 || jpeg[2] != 0xff || jpeg[3] != 0xe0 || std::memcmp(&jpeg[6], "JFIF\0", 5) != 0) return;
  // Densities are held in dots per inch, so a centimetre unit divides: 300 dpi becomes 118 per cm.
  const double scale = r.centimetres ? 1 / 2.54 : 1.0;
  const uint16_t x = density(r.x * scale);
  const uint16_t y = density(r.y * scale);
  jpeg[13] = r.centimetres ? 2 : 1;
  jpeg[14] = static_cast<unsigned char>(x >> 8);
  jpeg[15] = static_cast<unsigned char>(x);
  jpeg[16] = static_cast<unsigned char>(y >> 8);
  jpeg[17] = static_cast<unsigned char>(y);
}

}  // namespace metadata_detail
}  // namespace plumo
