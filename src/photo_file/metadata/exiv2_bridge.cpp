// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/exiv2_bridge.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

#include <exiv2/webpimage.hpp>

#include "photo_file/metadata/bmp_header.hpp"
#include "photo_file/metadata/carried_edits.hpp"
#include "photo_file/metadata/carried_orientation.hpp"
#include "photo_file/metadata/exif_payload.hpp"
#include "photo_file/metadata/icc_profile.hpp"
#include "photo_file/metadata/jpeg_metadata_segments.hpp"
#include "photo_file/metadata/iptc_datasets.hpp"
#include "photo_file/metadata/jpeg_segments.hpp"
#include "photo_file/metadata/jpeg_trailer.hpp"
#include "photo_file/metadata/xmp_packet.hpp"
#include "photo_file/metadata/png_chunks.hpp"
#include "photo_file/metadata/tiff_fields.hpp"
#include "photo_file/metadata/transfer_function.hpp"
#include "photo_file/metadata/webp_chunks.hpp"
#include "photo_file/printable_text.hpp"

// Exiv2 0.27 hands its streams and images over as std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace plumo {
namespace metadata_detail {

namespace {

// ------------------------------------------------------------------ the library's own log

// Exiv2 reports a block it cannot decode by a log line instead of an exception. Its lines never
// reach the console; the first error line of a step is kept here while the step runs, the
// XMP toolkit's apart from the rest (which come from the TIFF structure of the EXIF, or the
// container), so that each fault is told against its own block.
class ErrorCapture;
ErrorCapture* current_capture = nullptr;

std::string as_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Collects the library's first error lines for as long as it lives.
class ErrorCapture {
 public:
  ErrorCapture() { current_capture = this; }
  ~ErrorCapture() { current_capture = nullptr; }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  std::string text;      // the first error line that is not the XMP toolkit's
  std::string xmp_text;  // the XMP toolkit's first
  // Either, the first of them: for a part that holds one block.
  const std::string& any() const { return text.empty() ? xmp_text : text; }
};

void keep_first_error(int level, const char* text) {
  if (level < Exiv2::LogMsg::error || current_capture == nullptr) return;
  const bool from_xmp = std::strncmp(text, "XMP Toolkit", 11) == 0;
  std::string& kept = from_xmp ? current_capture->xmp_text : current_capture->text;
  if (kept.empty()) kept = as_line(text);
}

// "XMP Toolkit error 203: Duplicate property or field node" gives "duplicate property or field
// node".
std::string short_reason(std::string text) {
  const size_t colon = text.find(": ");
  if (text.compare(0, 11, "XMP Toolkit") == 0 && colon != std::string::npos) text = text.substr(colon + 2);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unreadable" : text;
}

// The format's own image class over `io`: the library's own detection by content is never
// asked (it can send a file's free bytes into its video parsers).
std::unique_ptr<Exiv2::Image> open_as(PhotoFormat format, Exiv2::BasicIo::AutoPtr io) {
  switch (format) {
    case PhotoFormat::jpeg: return std::make_unique<Exiv2::JpegImage>(io, false);
    case PhotoFormat::png: return std::make_unique<Exiv2::PngImage>(io, false);
    case PhotoFormat::tiff: return std::make_unique<Exiv2::TiffImage>(io, false);
    case PhotoFormat::webp: return std::make_unique<Exiv2::WebPImage>(io);
    default: return nullptr;
  }
}

// ------------------------------------------------------------------ what is copied

// Tags of the first directory that describe how a file stores its pixels, not the photograph:
// on a TIFF output they would override what its encoder wrote and break it (a matteing or
// data-type tag from another file makes libtiff refuse it). The ICC profile, XMP and IPTC that
// a TIFF keeps in tags travel by their own way. The pixel size (256 and 257) is set to the
// output's own where it is copied. The chroma siting (531) is EXIF's own field for a JPEG's
// stream, and is dealt with by `fit_chroma_siting`.
bool is_structure_tag(uint16_t tag) {
  static const uint16_t tags[] = {
      254,   255,   258,   259,   262,   263,   264,   265,   266,   273,   277,   278,   279,
      280,   281,   284,   288,   289,   290,   291,   292,   293,   317,   320,   321,   322,
      323,   324,   325,   326,   327,   328,   330,   332,   333,   334,   336,   338,   339,
      340,   341,   342,   343,   344,   345,   346,   347,   351,   512,   513,   514,   515,
      517,   518,   519,   520,   521,   529,   530,   532,   559,   700,   32995, 32996, 32997,
      32998, 33421, 33422, 33723, 34377, 34675, 37122, 50706, 50707, 50710, 50711, 50712, 50713,
      50714, 50715, 50716, 50717, 50718, 50719, 50720, 50829};
  return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

bool is_other_directory(const std::string& group) {
  // The thumbnail's, further images' and sub-images' directories: none of them is this output.
  return group == "Thumbnail" || (group.compare(0, 5, "Image") == 0 && group != "Image") ||
         group.compare(0, 8, "SubImage") == 0 || group.compare(0, 8, "SubThumb") == 0;
}

// The EXIF as it goes onto every output: no thumbnail (it would show the noisy photograph),
// nothing about the input's storage, no entry that no reader can take (a field type outside
// TIFF's, an orientation outside 1 to 8: libtiff refuses a TIFF that holds one).
// A key given twice (two EXIF blocks read one after the other) is kept once, as a directory
// holds each tag once. Returns the number of entries left out as invalid.
size_t strip_for_copy(Exiv2::ExifData& exif) {
  Exiv2::ExifThumb(exif).erase();
  std::set<std::string> seen;
  size_t invalid = 0;
  for (auto datum = exif.begin(); datum != exif.end();) {
    const std::string group = datum->groupName();
    const int type = static_cast<int>(datum->typeId());
    const bool bad_type = type < Exiv2::unsignedByte || type > Exiv2::tiffIfd;
    const bool bad_orientation = group == "Image" && datum->tag() == 0x0112 &&
                                 (datum->count() != 1 || datum->toLong() < 1 || datum->toLong() > 8);
    if (bad_type || bad_orientation) {
      ++invalid;
      datum = exif.erase(datum);
    } else if ((group == "Image" && is_structure_tag(datum->tag())) || is_other_directory(group) ||
               !seen.insert(datum->key()).second) {
      datum = exif.erase(datum);
    } else {
      ++datum;
    }
  }
  return invalid;
}

constexpr uint16_t chroma_siting_tag = 531;  // YCbCrPositioning

// The chroma siting says where a YCbCr stream's chroma samples lie. A TIFF's describes its own
// strips, and a TIFF output's pixels are RGB: neither goes on. On a JPEG output it describes
// the output's stream, whose encoder (libjpeg) averages each block of luma samples into one
// chroma sample, centred on them: 1 (centred) there, whatever the input's stream was. On a PNG
// or WebP output it stays as the EXIF had it.
void fit_chroma_siting(Exiv2::ExifData& exif, PhotoFormat format) {
  const auto found = exif.findKey(Exiv2::ExifKey(chroma_siting_tag, "Image"));
  if (found == exif.end()) return;
  if (format == PhotoFormat::tiff) {
    exif.erase(found);
  } else if (format == PhotoFormat::jpeg) {
    found->setValue("1");
  }
}

Resolution exif_resolution(const Exiv2::ExifData& exif) {
  const auto x = exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
  const auto y = exif.findKey(Exiv2::ExifKey("Exif.Image.YResolution"));
  if (x == exif.end() || y == exif.end() || x->count() < 1 || y->count() < 1) return Resolution();
  const auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
  const long unit_value = unit == exif.end() || unit->count() < 1 ? 2 : unit->toLong();
  if (unit_value != 2 && unit_value != 3) return Resolution();
  const double scale = unit_value == 3 ? 2.54 : 1.0;
  Resolution r{x->toFloat() * scale, y->toFloat() * scale, unit_value == 3};
  return r.known() ? r : Resolution();
}

// ------------------------------------------------------------------ reading, in the child

struct ReadBlocks {
  std::string block[block_count];
  std::string xmp_error;  // set when the XMP packet is carried unparsed, with why
  int orientation = 0;    // a TIFF's orientation tag, for the reader's turn
  Resolution resolution;
  std::vector<Drop> drops;
  std::string not_understood[block_count];  // as CarriedBlocks carries them
  bool nothing_understood[block_count] = {};
  // The input's own bytes of the blocks that travel as they stand: the EXIF payload, and for
  // a JPEG the IPTC's Photoshop segment (which the JPEG output copies).
  std::string raw_exif;
  bool raw_iptc = false;
};

// The library's complaint against each block while it read them: empty where it had none.
struct BlockErrors {
  std::string of[block_count];
};

// Takes the blocks in `wanted` from an image whose readMetadata has run; a block that the
// library complained of is named with the library's reason (and what parsed of it kept). A
// block that parsed to nothing without complaint had nothing to copy. A block whose own bytes
// travel (the EXIF payload, a JPEG's IPTC) is kept whatever the library made of it, and its
// complaint kept apart for the writer. The IPTC goes as the bytes of its datasets: `iim`
// where the caller found them, else a TIFF's tag.
void take_blocks(Exiv2::Image& image, unsigned wanted, const BlockErrors& errors, ReadBlocks& out,
                 std::string iim = std::string()) {
  if ((wanted & (1u << exif_block)) != 0 && !out.raw_exif.empty()) {
    // The payload travels as the input holds it; the library only says whether it read it.
    const Exiv2::ExifData& exif = image.exifData();
    if (!out.resolution.known()) out.resolution = exif_resolution(exif);
    out.block[exif_block] = out.raw_exif;
    if (!errors.of[exif_block].empty()) out.not_understood[exif_block] = short_reason(errors.of[exif_block]);
    out.nothing_understood[exif_block] = exif.empty();
    wanted &= ~(1u << exif_block);
  }
  const auto wants = [&](int block) { return (wanted & (1u << block)) != 0; };
  const auto lost = [&](int block) {
    if (errors.of[block].empty()) return;
    // The library refuses a profile whose size field is wrong: as plumo's own check would.
    const std::string reason = block == icc_block ? "not a valid profile" : short_reason(errors.of[block]);
    out.drops.push_back(Drop{block_names[block], reason});
  };
  if (wants(exif_block)) {
    Exiv2::ExifData exif = image.exifData();
    if (image.imageType() == Exiv2::ImageType::tiff) {
      const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
      if (tag != exif.end() && tag->count() == 1) out.orientation = static_cast<int>(tag->toLong());
    }
    if (!out.resolution.known()) out.resolution = exif_resolution(exif);
    if (image.imageType() == Exiv2::ImageType::tiff) fit_chroma_siting(exif, PhotoFormat::tiff);
    const size_t invalid = strip_for_copy(exif);
    if (invalid > 0) {
      out.drops.push_back(Drop{block_names[exif_block], std::to_string(invalid) +
                                                            (invalid == 1 ? " entry" : " entries") +
                                                            " of invalid type or value left out"});
    }
    const std::string fitted = fit_transfer_function(exif);
    if (!fitted.empty()) out.drops.push_back(Drop{block_names[exif_block], fitted});
    if (!exif.empty()) {
      try {
        // The TIFF structure as it is: the library's EXIF encoder leaves out every entry over
        // 20 kB when the whole is over a JPEG segment's 64 kB, which only a JPEG output needs.
        Exiv2::MemIo encoded;
        Exiv2::TiffParser::encode(encoded, nullptr, 0, Exiv2::littleEndian, exif, Exiv2::IptcData(), Exiv2::XmpData());
        const Bytes blob = io_bytes(encoded);
        out.block[exif_block].assign(blob.begin(), blob.end());
      } catch (const std::exception& raised) {
        out.drops.push_back(Drop{block_names[exif_block], short_reason(as_line(raised.what()))});
      }
    }
    if (out.block[exif_block].empty() || !errors.of[exif_block].empty()) lost(exif_block);
  }
  if (wants(iptc_block)) {
    if (out.raw_iptc && !errors.of[iptc_block].empty()) {
      out.not_understood[iptc_block] = short_reason(errors.of[iptc_block]);
      out.nothing_understood[iptc_block] = image.iptcData().empty();
    }
    if (!image.iptcData().empty()) {
      if (iim.empty() && image.imageType() == Exiv2::ImageType::tiff) iim = iptc_of_tiff(image.exifData(), image.byteOrder());
      if (undecoded_iptc(iim).empty()) {
        // Found where this walk does not look: as the library reads it.
        const Exiv2::DataBuf iptc = Exiv2::IptcParser::encode(image.iptcData());
        iim.assign(reinterpret_cast<const char*>(iptc.pData_), static_cast<size_t>(iptc.size_));
      }
      out.block[iptc_block] = iim;
    } else if (!out.raw_iptc) {
      lost(iptc_block);
    }
  }
  if (wants(xmp_block)) {
    const Exiv2::Image& read = image;
    std::string packet = read.xmpPacket();
    if (packet.empty()) {
      const auto tag = image.exifData().findKey(Exiv2::ExifKey("Exif.Image.XMLPacket"));
      if (tag != image.exifData().end()) {
        Bytes raw(static_cast<size_t>(tag->size()));
        tag->copy(raw.data(), Exiv2::littleEndian);
        packet.assign(raw.begin(), raw.end());
      }
    }
    // The packet travels as the photograph holds it; the library only says whether it read
    // it, and a complaint of its parser goes with the packet to the reason line.
    if (packet.find_first_not_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
      out.block[xmp_block] = packet;
      if (!errors.of[xmp_block].empty()) out.xmp_error = short_reason(errors.of[xmp_block]);
    } else {
      lost(xmp_block);
    }
  }
  if (wants(icc_block)) {
    if (image.iccProfileDefined()) {
      const Exiv2::DataBuf* icc = image.iccProfile();
      std::string profile(reinterpret_cast<const char*>(icc->pData_), static_cast<size_t>(icc->size_));
      const std::string fault = icc_profile_fault(profile);
      if (fault.empty()) {
        out.block[icc_block] = profile;
      } else {
        out.drops.push_back(Drop{block_names[icc_block], fault});
      }
    } else {
      lost(icc_block);
    }
  }
  if (wants(comment_block)) {
    const std::string comment = image.comment();
    if (!comment.empty()) out.block[comment_block] = comment;
  }
}

// Reads one small file that holds one block's segments or chunks, and takes that block.
void read_part(PhotoFormat format, const Bytes& part, int block, ReadBlocks& out) {
  ErrorCapture capture;
  std::unique_ptr<Exiv2::Image> image;
  std::string error;
  try {
    image = open_bytes(format, part.data(), part.size());
    if (image == nullptr || !image->good()) return;
    image->readMetadata();
  } catch (const std::exception& raised) {
    error = as_line(raised.what());
  }
  if (error.empty()) error = capture.any();
  if (image == nullptr) return;
  BlockErrors errors;
  errors.of[block] = error;
  try {
    std::string iim;
    if (block == iptc_block) iim = format == PhotoFormat::jpeg ? iptc_of_jpeg(part) : iptc_of_png(part);
    take_blocks(*image, 1u << block, errors, out, iim);
  } catch (const std::exception& raised) {
    out.drops.push_back(Drop{"", "the photograph's metadata is unreadable (" + as_line(raised.what()) + ")"});
  }
}

// The entries of `written` that `back` lacks. The library's EXIF encoder for JPEG, PNG and WebP
// leaves out each entry over 20 kB when the whole is over a JPEG segment's 64 kB, and tells
// only its log. A TIFF's resolution is set in its own fields afterwards.
size_t entries_not_back(const Exiv2::ExifData& written, const Exiv2::ExifData& back, PhotoFormat format) {
  size_t missing = 0;
  for (const Exiv2::Exifdatum& datum : written) {
    const uint16_t tag = datum.tag();
    const bool resolution = format == PhotoFormat::tiff && datum.groupName() == "Image" &&
                            (tag == 282 || tag == 283 || tag == 296);
    if (!resolution && back.findKey(Exiv2::ExifKey(datum.key())) == back.end()) ++missing;
  }
  return missing;
}

struct Attempt {
  Bytes bytes;
  std::vector<Drop> drops;  // blocks that this format does not take, or that did not come back
  std::string error;        // set when the write failed as a whole
  bool xmp_written_as_packet = false;  // a TIFF's XMP tag set after the library's write
};

// Writes the blocks in `chosen` onto a copy of `encoded` and reads the result back.
Attempt write_blocks(const Bytes& encoded, PhotoFormat format, cv::Size size, const CarriedBlocks& source,
                     unsigned chosen) {
  Attempt attempt;
  const std::string stores_none = std::string(photo_format_name(format)) + " stores none";
  const auto has = [&](int block) { return (chosen & (1u << block)) != 0 && !source.block[block].empty(); };
  ErrorCapture capture;
  try {
    auto image = open_bytes(format, encoded.data(), encoded.size());
    image->readMetadata();
    const auto writable = [&](Exiv2::MetadataId kind) { return (image->checkMode(kind) & Exiv2::amWrite) != 0; };
    bool written[block_count] = {};
    Exiv2::ExifData exif = image->exifData();
    bool exif_changed = false;
    Exiv2::ExifData from;
    if (has(exif_block)) {
      if (!writable(Exiv2::mdExif)) {
        attempt.drops.push_back(Drop{block_names[exif_block], stores_none});
      } else {
        const std::string& blob = source.block[exif_block];
        Exiv2::ExifParser::decode(from, reinterpret_cast<const Exiv2::byte*>(blob.data()), static_cast<uint32_t>(blob.size()));
        // Whatever arrives here is stripped again: the output's own structure tags stay. Its
        // own tags are few (a TIFF's); each key of the copy is there once. An input's own
        // payload arrives unstripped: its invalid entries are named here, and its thumbnail,
        // which a TIFF would hold as a second image of its own.
        if (Exiv2::ExifThumbC(from).copy().size_ > 0) {
          attempt.drops.push_back(Drop{"EXIF thumbnail", "a TIFF would hold it as a second image"});
        }
        const size_t invalid = strip_for_copy(from);
        if (invalid > 0) {
          attempt.drops.push_back(Drop{block_names[exif_block], std::to_string(invalid) +
                                                                    (invalid == 1 ? " entry" : " entries") +
                                                                    " of invalid type or value left out"});
        }
        fit_chroma_siting(from, format);
        std::set<std::string> own;
        for (const Exiv2::Exifdatum& datum : exif) own.insert(datum.key());
        for (const Exiv2::Exifdatum& datum : from) {
          const bool pixel_size = datum.groupName() == "Image" && (datum.tag() == 256 || datum.tag() == 257);
          if (pixel_size && format == PhotoFormat::tiff) continue;
          if (own.count(datum.key()) != 0) {
            exif.findKey(Exiv2::ExifKey(datum.key()))->setValue(&datum.value());
          } else {
            exif.add(datum);
          }
        }
        const auto set_if_there = [&](const char* key, int value) {
          const auto found = exif.findKey(Exiv2::ExifKey(key));
          if (found != exif.end()) found->setValue(std::to_string(value));
        };
        set_if_there("Exif.Photo.PixelXDimension", size.width);
        set_if_there("Exif.Photo.PixelYDimension", size.height);
        if (format != PhotoFormat::tiff) {
          set_if_there("Exif.Image.ImageWidth", size.width);
          set_if_there("Exif.Image.ImageLength", size.height);
        }
        if (source.mark_upright) {
          const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
          if (tag != exif.end()) tag->setValue("1");
        }
        exif_changed = written[exif_block] = true;
      }
    }
    if (exif_changed) image->setExifData(exif);
    if (has(iptc_block)) {
      if (!writable(Exiv2::mdIptc)) {
        attempt.drops.push_back(Drop{block_names[iptc_block], stores_none});
      } else {
        image->setIptcData(undecoded_iptc(source.block[iptc_block]));
        written[iptc_block] = true;
      }
    }
    if (has(xmp_block)) {
      // The packet goes into the TIFF's XMP tag as it stands, once the library has written.
      written[xmp_block] = attempt.xmp_written_as_packet = true;
    }
    if (has(icc_block)) {
      Exiv2::DataBuf icc(reinterpret_cast<const Exiv2::byte*>(source.block[icc_block].data()),
                         static_cast<long>(source.block[icc_block].size()));
      image->setIccProfile(icc, true);  // raises for bytes that are no profile
      written[icc_block] = true;
    }
    if (has(comment_block)) {
      if (!writable(Exiv2::mdComment)) {
        attempt.drops.push_back(Drop{block_names[comment_block], stores_none});
      } else {
        image->setComment(source.block[comment_block]);
        written[comment_block] = true;
      }
    }
    image->writeMetadata();
    attempt.bytes = io_bytes(image->io());
    if (format == PhotoFormat::tiff && written[exif_block]) set_tiff_photograph_fields(attempt.bytes, from);
    if (attempt.xmp_written_as_packet &&
        !set_tiff_xmp_packet(attempt.bytes, xmp_for_output(source.block[xmp_block], size, source.mark_upright,
                                                           attempt.drops))) {
      attempt.drops.push_back(Drop{block_names[xmp_block], "the TIFF's XMP tag could not be set"});
      attempt.xmp_written_as_packet = written[xmp_block] = false;
    }

    // What the new file holds, as a reader of it will find it.
    auto back = open_bytes(format, attempt.bytes.data(), attempt.bytes.size());
    back->readMetadata();
    const Exiv2::Image& read = *back;
    const bool found[block_count] = {
        !back->exifData().empty(), !back->iptcData().empty(),
        // The packet is in the tag set above, whether the library parses it or not.
        attempt.xmp_written_as_packet || !read.xmpPacket().empty(),
        back->iccProfileDefined(), !back->comment().empty()};
    for (int block = 0; block < block_count; ++block) {
      if (!written[block] || found[block]) continue;
      attempt.drops.push_back(Drop{block_names[block], block == icc_block ? stores_none : "lost on writing"});
      if (block == xmp_block) attempt.xmp_written_as_packet = false;
    }
    if (written[exif_block] && found[exif_block]) {
      const size_t missing = entries_not_back(exif, back->exifData(), format);
      if (missing > 0) {
        attempt.drops.push_back(Drop{block_names[exif_block], std::to_string(missing) +
                                                                  (missing == 1 ? " entry" : " entries") +
                                                                  " over 20 kB left out, as the EXIF was over 64 kB"});
      }
    }
  } catch (const std::exception& raised) {
    attempt.error = as_line(raised.what());
    attempt.bytes.clear();
  }
  return attempt;
}

// An EXIF made from a TIFF's fields, for a JPEG's one segment: over 64 kB, the library's encoder
// leaves out each entry over 20 kB, which are named. One that is still over is left to the
// segment writer, which names it.
std::string exif_within_a_segment(const std::string& payload, std::vector<Drop>& drops) {
  if (payload.size() <= 65527) return payload;
  try {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(payload.data()),
                              static_cast<uint32_t>(payload.size()));
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    Exiv2::ExifData back;
    Exiv2::ExifParser::decode(back, blob.data(), static_cast<uint32_t>(blob.size()));
    const size_t missing = entries_not_back(exif, back, PhotoFormat::jpeg);
    if (missing > 0) {
      drops.push_back(Drop{block_names[exif_block], std::to_string(missing) + (missing == 1 ? " entry" : " entries") +
                                                        " over 20 kB left out, as the EXIF was over 64 kB"});
    }
    return std::string(blob.begin(), blob.end());
  } catch (const std::exception&) {
    return payload;
  }
}

// ------------------------------------------------------------------ PNG and WebP: their own chunks

// The blocks as a PNG's or WebP's own chunks, written by this program's container writers: the
// EXIF payload as it stands but for its pixel size (and orientation) edited in place. The
// library only sets those fields of a parsed XMP packet.
// "PNG texts Author, Copyright, Title": the keywords as the reason line can show them.
std::string png_texts_named(const std::string& chunks) {
  const std::vector<std::string> keywords = png_text_keywords(chunks);
  std::string name = keywords.size() == 1 ? "PNG text" : "PNG texts";
  constexpr size_t most_named = 8;
  for (size_t i = 0; i < keywords.size() && i < most_named; ++i) {
    name += (i == 0 ? " " : ", ") + printable_text(keywords[i], 80);
  }
  if (keywords.size() > most_named) name += " and " + std::to_string(keywords.size() - most_named) + " more";
  return name;
}

Attempt write_own_chunks(const Bytes& encoded, PhotoFormat format, cv::Size size, const CarriedBlocks& source) {
  Attempt attempt;
  CarriedBlocks blocks = source;
  if (!blocks.block[exif_block].empty()) {
    blocks.block[exif_block] = exif_for_output(blocks.block[exif_block], size, source.mark_upright, attempt.drops);
  }
  if (!blocks.block[xmp_block].empty()) {
    blocks.block[xmp_block] = xmp_for_output(blocks.block[xmp_block], size, source.mark_upright, attempt.drops);
  }
  attempt.bytes = encoded;
  const std::vector<Drop> drops = format == PhotoFormat::png ? put_png_metadata(attempt.bytes, blocks)
                                                             : put_webp_metadata(attempt.bytes, blocks);
  attempt.drops.insert(attempt.drops.end(), drops.begin(), drops.end());
  return attempt;
}

// A JPEG's XMP packet with the extension it points to joined to it, for the outputs that hold
// one packet; the packet alone, with `fault` set, when the extension's segments do not come
// together or the joined packet no longer parses where the packet alone did.
std::string with_extended_xmp(const std::string& packet, const Bytes& segments, bool packet_parses,
                              std::string& fault) {
  const std::string guid = extended_xmp_guid(packet);
  if (guid.empty()) return packet;
  static const char name[] = "http://ns.adobe.com/xmp/extension/";
  std::vector<std::string> parts;
  Bytes walked = {0xff, 0xd8};
  walked.insert(walked.end(), segments.begin(), segments.end());
  for_each_jpeg_segment(walked.data(), walked.size(), [&](const JpegSegment& segment) {
    if (segment.marker == 0xe1 && segment.size > sizeof name && std::memcmp(segment.payload, name, sizeof name) == 0) {
      parts.emplace_back(reinterpret_cast<const char*>(segment.payload) + sizeof name, segment.size - sizeof name);
    }
  });
  const std::string extension = assemble_extended_xmp(parts, guid, fault);
  if (extension.empty()) return packet;
  std::string merged = merged_extended_xmp(packet, extension);
  bool parses = !merged.empty();
  if (parses && packet_parses) {
    Exiv2::XmpData xmp;
    try {
      parses = Exiv2::XmpParser::decode(xmp, merged) == 0;
    } catch (const std::exception&) {
      parses = false;
    }
  }
  if (!parses) {
    fault = "it could not be joined to the packet";
    return packet;
  }
  return merged;
}

}  // namespace

void prepare_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
    Exiv2::LogMsg::setHandler(keep_first_error);
    Exiv2::XmpParser::initialize();
  });
}

std::unique_ptr<Exiv2::Image> open_bytes(PhotoFormat format, const unsigned char* data, size_t size) {
  return open_as(format, Exiv2::BasicIo::AutoPtr(new Exiv2::MemIo(data, static_cast<long>(size))));
}

std::vector<unsigned char> io_bytes(Exiv2::BasicIo& io) {
  io.open();
  const long size = static_cast<long>(io.size());
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  if (size > 0 && io.read(bytes.data(), size) != size) bytes.clear();
  io.close();
  return bytes;
}

std::string read_in_child(const unsigned char* data, size_t size, PhotoFormat format) {
  prepare_library();
  ReadBlocks blocks;
  SortedInput sorted;
  const bool sorted_ok = (format == PhotoFormat::jpeg && sort_jpeg(data, size, sorted)) ||
                         (format == PhotoFormat::png && sort_png(data, size, sorted));
  if (format == PhotoFormat::webp) {
    const std::string payload = webp_exif_payload(data, size);
    sorted.exif_payload.assign(payload.begin(), payload.end());
  }
  // Some writers open a PNG's EXIF with a JPEG segment's "Exif\0\0" (a WebP's is without it).
  if (format == PhotoFormat::png && starts_with(sorted.exif_payload, "Exif\0\0", 6)) {
    sorted.exif_payload.erase(sorted.exif_payload.begin(), sorted.exif_payload.begin() + 6);
  }
  blocks.raw_exif.assign(sorted.exif_payload.begin(), sorted.exif_payload.end());
  blocks.raw_iptc = format == PhotoFormat::jpeg;
  if (sorted_ok) {
    blocks.resolution = sorted.resolution;
    blocks.drops = sorted.drops;
    for (int block = 0; block < block_count; ++block) {
      const Bytes& part = sorted.part[block];
      if (part.empty()) continue;
      read_part(format, part, block, blocks);
    }
    // A PNG's "Comment" text, which the library does not read.
    if (!sorted.comment.empty()) blocks.block[comment_block] = sorted.comment;
  } else {
    // A TIFF keeps its metadata in the tags of its directories, a WebP in chunks: the library
    // reads them from the whole file in one pass, over the bytes in memory.
    const size_t drops_before = blocks.drops.size();
    ErrorCapture capture;
    std::string error;
    std::unique_ptr<Exiv2::Image> image;
    try {
      image = open_bytes(format, data, size);
      if (image != nullptr && image->good()) image->readMetadata();
    } catch (const std::exception& raised) {
      error = as_line(raised.what());
    }
    // The TIFF structure's complaints are the EXIF's (a TIFF's own tags and a WebP's EXIF
    // chunk are read by the same parser), the XMP toolkit's the XMP's; an exception stopped
    // the whole read and is told as such below.
    BlockErrors errors;
    errors.of[exif_block] = capture.text;
    errors.of[xmp_block] = capture.xmp_text;
    if (error.empty()) error = capture.any();
    if (image != nullptr) {
      try {
        take_blocks(*image, (1u << block_count) - 1, errors, blocks);
      } catch (const std::exception& raised) {
        if (error.empty()) error = as_line(raised.what());
      }
    }
    bool any = false;
    for (const std::string& block : blocks.block) any = any || !block.empty();
    if (!any && blocks.drops.size() == drops_before && !error.empty()) {
      blocks.drops.push_back(Drop{"", "the photograph's metadata is unreadable (" + error + ")"});
    }
  }
  std::string extension_fault;
  if (format == PhotoFormat::jpeg && sorted_ok && !blocks.block[xmp_block].empty()) {
    blocks.block[xmp_block] = with_extended_xmp(blocks.block[xmp_block], sorted.jpeg_copied, blocks.xmp_error.empty(),
                                                extension_fault);
  }
  size_t after_image = 0;
  if (format == PhotoFormat::jpeg && sorted_ok) {
    const size_t after = after_image = jpeg_bytes_after_image(data, size);
    if (after > 0) {
      blocks.drops.push_back(Drop{"", "the " + std::to_string(after) +
                                          " bytes after the image's end (a camera's preview or further images)"});
    }
  }
  size_t photoshop_others = 0;
  if (format == PhotoFormat::jpeg && sorted_ok) {
    Bytes walked = {0xff, 0xd8};
    walked.insert(walked.end(), sorted.jpeg_copied.begin(), sorted.jpeg_copied.end());
    for_each_jpeg_segment(walked.data(), walked.size(), [&](const JpegSegment& segment) {
      if (segment.marker == 0xed && segment.size > 14 && std::memcmp(segment.payload, "Photoshop 3.0\0", 14) == 0) {
        photoshop_others += photoshop_resources_besides_iptc(segment.payload + 14, segment.size - 14);
      }
    });
  }
  std::string record;
  if (!extension_fault.empty()) put(record, 'e', extension_fault);
  if (photoshop_others > 0) put(record, 'p', std::to_string(photoshop_others));
  if (format == PhotoFormat::png && sorted_ok && !sorted.png_text.empty()) {
    put(record, 't', std::string(sorted.png_text.begin(), sorted.png_text.end()));
  }
  if (format == PhotoFormat::jpeg && sorted_ok) {
    // A profile or packet left out at the read (not one, or for other pixels) is not copied.
    Bytes copied = sorted.jpeg_copied;
    for (int block : {xmp_block, icc_block}) {
      if (blocks.block[block].empty()) copied = without_block_segments(copied, block);
    }
    // A multi-picture index points past the image's end, at what is left out there.
    if (after_image > 0) copied = without_multi_picture_index(copied);
    put(record, 'j', std::string(copied.begin(), copied.end()));
  }
  for (int block = 0; block < block_count; ++block) {
    if (!blocks.block[block].empty()) put(record, static_cast<char>('0' + block), blocks.block[block]);
    if (!blocks.not_understood[block].empty() || blocks.nothing_understood[block]) {
      put(record, 'u', std::string(1, static_cast<char>('0' + block)) + (blocks.nothing_understood[block] ? '1' : '0') +
                           blocks.not_understood[block]);
    }
  }
  if (!blocks.xmp_error.empty()) put(record, 'x', blocks.xmp_error);
  if (blocks.orientation != 0) put(record, 'o', std::to_string(blocks.orientation));
  // What a viewer of the output will turn it by: an XMP packet carried unparsed is not asked.
  const int shown = carried_orientation(blocks.block[exif_block], blocks.xmp_error.empty() ? blocks.block[xmp_block] : "");
  if (shown != 0) put(record, 'v', std::to_string(shown));
  if (blocks.resolution.known()) put(record, 'r', resolution_field(blocks.resolution));
  for (const Drop& drop : blocks.drops) put(record, 'd', drop_field(drop));
  return record;
}

std::string read_embedded_in_child(const std::string& exif, const std::string& xmp, const std::string& icc) {
  prepare_library();
  std::string record;
  if (!exif.empty()) {
    ErrorCapture capture;
    std::string error;
    Exiv2::ExifData read;
    try {
      Exiv2::ExifParser::decode(read, reinterpret_cast<const Exiv2::byte*>(exif.data()),
                                static_cast<uint32_t>(exif.size()));
    } catch (const std::exception& raised) {
      error = as_line(raised.what());
    }
    if (error.empty()) error = capture.text;
    put(record, static_cast<char>('0' + exif_block), exif);
    if (!error.empty() || read.empty()) {
      put(record, 'u', std::string(1, static_cast<char>('0' + exif_block)) + (read.empty() ? '1' : '0') +
                           (error.empty() ? std::string() : short_reason(error)));
    }
    const Resolution resolution = exif_resolution(read);
    if (resolution.known()) put(record, 'r', resolution_field(resolution));
  }
  if (xmp.find_first_not_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
    ErrorCapture capture;
    std::string error;
    Exiv2::XmpData read;
    try {
      if (Exiv2::XmpParser::decode(read, xmp) != 0 && capture.xmp_text.empty()) error = "not a valid XMP packet";
    } catch (const std::exception& raised) {
      error = as_line(raised.what());
    }
    if (!capture.xmp_text.empty()) error = capture.xmp_text;
    put(record, static_cast<char>('0' + xmp_block), xmp);
    if (!error.empty()) put(record, 'x', short_reason(error));
  }
  if (!icc.empty()) {
    const std::string fault = icc_profile_fault(icc);
    if (fault.empty()) {
      put(record, static_cast<char>('0' + icc_block), icc);
    } else {
      put(record, 'd', drop_field(Drop{block_names[icc_block], fault}));
    }
  }
  return record;
}

std::string apply_in_child(const Bytes& encoded, cv::Size size, const CarriedBlocks& source) {
  prepare_library();
  const PhotoFormat format = photo_format_of(encoded.data(), encoded.size());
  std::vector<Drop> drops;
  unsigned present = 0;
  for (int block = 0; block < block_count; ++block) {
    if (!source.block[block].empty() && !source.nothing_understood[block]) present |= 1u << block;
  }
  Attempt result;
  // The library's writer takes what it read of each block (a block it read nothing of is not
  // `present`), and names what it could not.
  for (int block = 0; block < block_count; ++block) {
    // A PNG's and a WebP's chunks take the block as it stands, as a JPEG's segments do.
    if (format != PhotoFormat::jpeg && !source.not_understood[block].empty()) {
      drops.push_back(Drop{block_names[block], source.not_understood[block],
                           format == PhotoFormat::png || format == PhotoFormat::webp});
    }
  }
  if (format == PhotoFormat::jpeg) {
    result.bytes = encoded;
    if (source.from_jpeg) {
      result.drops = put_jpeg_metadata(result.bytes, size, source);
    } else {
      CarriedBlocks outgoing = source;
      outgoing.block[exif_block] = exif_within_a_segment(source.block[exif_block], result.drops);
      if (!outgoing.block[xmp_block].empty()) {
        outgoing.block[xmp_block] = xmp_for_output(source.block[xmp_block], size, source.mark_upright, result.drops);
      }
      std::vector<Drop> written = put_jpeg_metadata(result.bytes, size, outgoing);
      result.drops.insert(result.drops.end(), written.begin(), written.end());
    }
    drops.insert(drops.end(), result.drops.begin(), result.drops.end());
  } else if (!carries_metadata(format)) {
    const std::string stores_none = std::string(photo_format_name(format)) + " stores none";
    for (int block = 0; block < block_count; ++block) {
      if ((present & (1u << block)) != 0) drops.push_back(Drop{block_names[block], stores_none});
    }
  } else if ((present != 0 || (format == PhotoFormat::png && !source.png_text.empty())) &&
             (format == PhotoFormat::png || format == PhotoFormat::webp)) {
    result = write_own_chunks(encoded, format, size, source);
    drops.insert(drops.end(), result.drops.begin(), result.drops.end());
  } else if (present != 0) {
    result = write_blocks(encoded, format, size, source, present);
    if (!result.error.empty()) {
      // Each block alone, then those that went well together: one that breaks the write
      // takes no other with it.
      unsigned good = 0;
      for (int block = 0; block < block_count; ++block) {
        if ((present & (1u << block)) == 0) continue;
        const Attempt alone = write_blocks(encoded, format, size, source, 1u << block);
        if (alone.error.empty()) {
          good |= 1u << block;
        } else {
          drops.push_back(Drop{block_names[block], "could not be written: " + short_reason(alone.error)});
        }
      }
      result = write_blocks(encoded, format, size, source, good);
      if (!result.error.empty()) {
        drops.clear();
        drops.push_back(Drop{"", "the output's metadata could not be written (" + result.error + ")"});
      }
    }
    drops.insert(drops.end(), result.drops.begin(), result.drops.end());
  }
  if (!source.xmp_extension_fault.empty() && !source.block[xmp_block].empty() && carries_metadata(format) &&
      !(format == PhotoFormat::jpeg && source.from_jpeg)) {
    drops.push_back(Drop{"extended XMP", source.xmp_extension_fault});
  }
  if (!source.png_text.empty() && format != PhotoFormat::png) {
    drops.push_back(Drop{png_texts_named(source.png_text), std::string(photo_format_name(format)) + " takes none"});
  }
  if (source.photoshop_resources > 0 && !(format == PhotoFormat::jpeg && source.from_jpeg)) {
    drops.push_back(Drop{"Photoshop resources", std::to_string(source.photoshop_resources) + " besides the IPTC; " +
                                                    photo_format_name(format) + " takes the IPTC only"});
  }
  // A packet that the XMP toolkit refused is on the output as it stands, and named so.
  const bool xmp_left_out = std::any_of(drops.begin(), drops.end(), [](const Drop& drop) {
    return drop.block == block_names[xmp_block] && !drop.copied;
  });
  if (!source.xmp_error.empty() && !source.block[xmp_block].empty() && carries_metadata(format) && !xmp_left_out) {
    drops.insert(drops.begin(), Drop{block_names[xmp_block], source.xmp_error, true});
  }
  // A block left out is named once, for why it is not there, not also for how it read.
  drops.erase(std::remove_if(drops.begin(), drops.end(),
                             [&](const Drop& drop) {
                               return drop.copied && std::any_of(drops.begin(), drops.end(), [&](const Drop& other) {
                                        return !other.copied && other.block == drop.block;
                                      });
                             }),
              drops.end());
  Bytes bytes = result.bytes.empty() ? encoded : result.bytes;
  if (source.resolution.known()) {
    if (format == PhotoFormat::jpeg) set_jfif_density(bytes, source.resolution);
    if (format == PhotoFormat::png) set_png_physical_size(bytes, source.resolution);
    if (format == PhotoFormat::bmp) set_bmp_density(bytes, source.resolution);
    if (format == PhotoFormat::tiff) set_tiff_resolution(bytes, source.resolution);
  }
  std::string record;
  if (bytes != encoded) put(record, 'b', std::string(bytes.begin(), bytes.end()));
  for (const Drop& drop : drops) put(record, 'd', drop_field(drop));
  return record;
}

}  // namespace metadata_detail
}  // namespace plumo
