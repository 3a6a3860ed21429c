#include "photo_file/metadata/photo_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "photo_file/photo_format.hpp"

// Exiv2 0.27 hands its streams and images over as std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace plumo {

namespace {

using Bytes = std::vector<unsigned char>;

// The CRC-32 that PNG chunks carry, of `size` bytes.
uint32_t png_crc(const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(::crc32(0L, data, static_cast<uInt>(size)));
}

// ------------------------------------------------------------------ the blocks

enum Block { exif_block, iptc_block, xmp_block, icc_block, comment_block, block_count };

const char* const block_names[block_count] = {"EXIF", "IPTC", "XMP", "ICC profile", "comment"};

// One entry of the reason line: a block and why it is not (wholly) on the output, or a reason
// alone when it concerns all of the metadata.
struct Drop {
  std::string block;
  std::string reason;
};

// "EXIF, IPTC (BMP stores none), XMP (duplicate property)": neighbours with the same reason
// share it.
std::string reason_line(const std::vector<Drop>& drops) {
  std::string line;
  for (size_t i = 0; i < drops.size(); ++i) {
    if (!line.empty()) line += ", ";
    if (drops[i].block.empty()) {
      line += drops[i].reason;
      continue;
    }
    line += drops[i].block;
    const bool shared = i + 1 < drops.size() && !drops[i + 1].block.empty() &&
                        drops[i + 1].reason == drops[i].reason;
    if (!shared) line += " (" + drops[i].reason + ")";
  }
  return line;
}

// The photograph's resolution, from its file's own fields (JFIF density, PNG pHYs) or else its
// EXIF; in dots per inch, with the unit the file used.
struct Resolution {
  double x = 0;
  double y = 0;
  bool centimetres = false;
  bool known() const { return x > 0 && y > 0 && std::isfinite(x) && std::isfinite(y); }
};

// ------------------------------------------------------------------ the library's own log

// Exiv2 reports a block it cannot decode by a log line instead of an exception. Its lines never
// reach the console; the first error line of a step is kept here while the step runs.
std::string* current_error = nullptr;

std::string as_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void keep_first_error(int level, const char* text) {
  if (level >= Exiv2::LogMsg::error && current_error != nullptr && current_error->empty()) {
    *current_error = as_line(text);
  }
}

void prepare_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
    Exiv2::LogMsg::setHandler(keep_first_error);
    Exiv2::XmpParser::initialize();
  });
}

// Collects the library's first error line for as long as it lives.
class ErrorCapture {
 public:
  ErrorCapture() { current_error = &text; }
  ~ErrorCapture() { current_error = nullptr; }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  std::string text;
};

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

std::unique_ptr<Exiv2::Image> open_bytes(PhotoFormat format, const unsigned char* data, size_t size) {
  return open_as(format, Exiv2::BasicIo::AutoPtr(new Exiv2::MemIo(data, static_cast<long>(size))));
}

bool carries_metadata(PhotoFormat format) {
  return format == PhotoFormat::jpeg || format == PhotoFormat::png || format == PhotoFormat::tiff ||
         format == PhotoFormat::webp;
}

// ------------------------------------------------------------------ what is copied

// Tags of the first directory that describe how a file stores its pixels, not the photograph:
// on a TIFF output they would override what its encoder wrote and break it (a matteing or
// data-type tag from another file makes libtiff refuse it). The ICC profile, XMP and IPTC that
// a TIFF keeps in tags travel by their own way. The pixel size (256 and 257) is set to the
// output's own where it is copied.
bool is_structure_tag(uint16_t tag) {
  static const uint16_t tags[] = {
      254,   255,   258,   259,   262,   263,   264,   265,   266,   273,   277,
      278,   279,   280,   281,   284,   288,   289,   290,   291,   292,   293,   317,   320,
      321,   322,   323,   324,   325,   326,   327,   328,   330,   332,   333,   334,   336,
      338,   339,   340,   341,   342,   343,   347,   351,   512,   513,   514,   515,   517,
      518,   519,   520,   521,   529,   530,   531,   532,   559,   700,   32995, 32996, 32997,
      32998, 33421, 33422, 33723, 34377, 34675, 50706, 50707, 50710, 50711, 50712, 50713,
      50714, 50715, 50716, 50717, 50718, 50719, 50720, 50829};
  return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

bool is_other_directory(const std::string& group) {
  // The thumbnail's, further images' and sub-images' directories: none of them is this output.
  return group == "Thumbnail" || (group.compare(0, 5, "Image") == 0 && group != "Image") ||
         group.compare(0, 8, "SubImage") == 0 || group.compare(0, 8, "SubThumb") == 0;
}

// The EXIF as it goes onto every output: no thumbnail (it would show the noisy photograph),
// nothing about the input's storage.
// A key given twice (two EXIF blocks read one after the other) is kept once, as a directory
// holds each tag once.
void strip_for_copy(Exiv2::ExifData& exif) {
  Exiv2::ExifThumb(exif).erase();
  std::set<std::string> seen;
  for (auto datum = exif.begin(); datum != exif.end();) {
    const std::string group = datum->groupName();
    if ((group == "Image" && is_structure_tag(datum->tag())) || is_other_directory(group) ||
        !seen.insert(datum->key()).second) {
      datum = exif.erase(datum);
    } else {
      ++datum;
    }
  }
}

void set_if_present(Exiv2::XmpData& xmp, const char* key, int value) {
  const auto found = xmp.findKey(Exiv2::XmpKey(key));
  if (found != xmp.end()) found->setValue(std::to_string(value));
}

// ------------------------------------------------------------------ the blocks in transit

// The blocks travel between processes as tagged byte strings: a tag byte, a 64-bit length,
// the bytes.
void put(std::string& record, char tag, const std::string& bytes) {
  record += tag;
  const uint64_t size = bytes.size();
  record.append(reinterpret_cast<const char*>(&size), sizeof size);
  record += bytes;
}

// Calls `take(tag, bytes)` for each field; false when the record is cut or malformed.
template <typename Take>
bool for_each_field(const std::string& record, Take take) {
  size_t at = 0;
  while (at < record.size()) {
    uint64_t size = 0;
    if (record.size() - at < 1 + sizeof size) return false;
    const char tag = record[at];
    std::memcpy(&size, record.data() + at + 1, sizeof size);
    at += 1 + sizeof size;
    if (size > record.size() - at) return false;
    take(tag, record.substr(at, static_cast<size_t>(size)));
    at += static_cast<size_t>(size);
  }
  return true;
}

std::string drop_field(const Drop& drop) { return drop.block + '\0' + drop.reason; }

Drop drop_of_field(const std::string& field) {
  const size_t zero = field.find('\0');
  if (zero == std::string::npos) return Drop{"", field};
  return Drop{field.substr(0, zero), field.substr(zero + 1)};
}

std::string resolution_field(const Resolution& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%.17g %.17g %d", r.x, r.y, r.centimetres ? 1 : 0);
  return text;
}

Resolution resolution_of_field(const std::string& field) {
  Resolution r;
  int centimetres = 0;
  if (std::sscanf(field.c_str(), "%lg %lg %d", &r.x, &r.y, &centimetres) != 3) return Resolution();
  r.centimetres = centimetres != 0;
  return r.known() ? r : Resolution();
}

// ------------------------------------------------------------------ the input's own structure

uint32_t read_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t read_le32(const unsigned char* p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

void append_be32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

bool starts_with(const Bytes& bytes, const char* prefix, size_t length) {
  return bytes.size() >= length && std::memcmp(bytes.data(), prefix, length) == 0;
}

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

// The metadata of a JPEG or PNG file sorted by block: for each, a small file of the same
// format that holds only that block's segments or chunks, so that each is parsed on its own
// and a fault in one loses no other.
struct SortedInput {
  Bytes part[block_count];
  Resolution resolution;  // from the JFIF density or the pHYs chunk
};

constexpr size_t most_kept_bytes = 256u << 20;  // of metadata kept from one file

// JFIF: "JFIF\0", version, units (1 per inch, 2 per centimetre), x density, y density.
Resolution jfif_resolution(const Bytes& payload) {
  Resolution r;
  if (payload.size() < 12 || std::memcmp(payload.data(), "JFIF\0", 5) != 0) return r;
  const int units = payload[7];
  const double x = (payload[8] << 8) | payload[9];
  const double y = (payload[10] << 8) | payload[11];
  if (units == 1) r = Resolution{x, y, false};
  if (units == 2) r = Resolution{x * 2.54, y * 2.54, true};
  return r;
}

// Walks the markers up to the first scan, reading only the segments that hold metadata.
bool sort_jpeg(const std::string& path, SortedInput& sorted) {
  InputFile file(path);
  unsigned char head[2];
  if (!file.good() || !file.read(head, 2) || head[0] != 0xff || head[1] != 0xd8) return false;
  for (Bytes& part : sorted.part) part = {0xff, 0xd8};
  size_t kept = 0;
  for (;;) {
    unsigned char byte = 0;
    if (!file.read(&byte, 1) || byte != 0xff) break;
    while (byte == 0xff) {
      if (!file.read(&byte, 1)) break;
    }
    const unsigned char marker = byte;
    if (marker == 0xd9 || marker == 0xda || marker == 0xd8 || marker == 0xff) break;
    if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
    unsigned char length_bytes[2];
    if (!file.read(length_bytes, 2)) break;
    const size_t length = (size_t(length_bytes[0]) << 8) | length_bytes[1];
    if (length < 2) break;
    const bool wanted = marker == 0xe0 || marker == 0xe1 || marker == 0xe2 || marker == 0xed || marker == 0xfe;
    if (!wanted || kept + length > most_kept_bytes) {
      if (!file.skip(static_cast<long>(length - 2))) break;
      continue;
    }
    Bytes payload;
    if (!file.read(payload, length - 2)) break;
    kept += length;
    int block = -1;
    if (marker == 0xe0 && !sorted.resolution.known()) sorted.resolution = jfif_resolution(payload);
    if (marker == 0xe1 && starts_with(payload, "Exif\0", 5)) block = exif_block;
    if (marker == 0xe1 && starts_with(payload, "http://ns.adobe.com/xap/1.0/\0", 29)) block = xmp_block;
    if (marker == 0xe2 && starts_with(payload, "ICC_PROFILE\0", 12)) block = icc_block;
    if (marker == 0xed && starts_with(payload, "Photoshop 3.0\0", 14)) block = iptc_block;
    if (marker == 0xfe) block = comment_block;
    if (block < 0) continue;
    Bytes& part = sorted.part[block];
    part.insert(part.end(), {0xff, marker, length_bytes[0], length_bytes[1]});
    part.insert(part.end(), payload.begin(), payload.end());
  }
  for (Bytes& part : sorted.part) {
    if (part.size() == 2) {
      part.clear();
    } else {
      part.insert(part.end(), {0xff, 0xd9});
    }
  }
  return true;
}

// Which block a PNG text chunk's keyword belongs to, or -1.
int png_text_block(const Bytes& data) {
  const std::string keyword(reinterpret_cast<const char*>(data.data()),
                            strnlen(reinterpret_cast<const char*>(data.data()), std::min<size_t>(data.size(), 80)));
  if (keyword == "XML:com.adobe.xmp" || keyword == "Raw profile type xmp") return xmp_block;
  if (keyword == "Raw profile type exif" || keyword == "Raw profile type APP1") return exif_block;
  if (keyword == "Raw profile type iptc") return iptc_block;
  if (keyword == "Description") return comment_block;
  return -1;
}

// Walks the chunks, reading only those that hold metadata; the pixel data is skipped.
bool sort_png(const std::string& path, SortedInput& sorted) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  InputFile file(path);
  unsigned char head[8];
  if (!file.good() || !file.read(head, 8) || std::memcmp(head, signature, 8) != 0) return false;
  Bytes header_chunk;
  Bytes parts[block_count];
  size_t kept = 0;
  for (;;) {
    unsigned char chunk_head[8];
    if (!file.read(chunk_head, 8)) break;
    const size_t length = read_be32(chunk_head);
    if (length > 0x7fffffffu) break;
    const std::string type(reinterpret_cast<const char*>(chunk_head + 4), 4);
    if (type == "IEND") break;
    const bool wanted = type == "IHDR" || type == "eXIf" || type == "iCCP" || type == "tEXt" ||
                        type == "zTXt" || type == "iTXt" || type == "pHYs";
    if (!wanted || kept + length > most_kept_bytes) {
      if (!file.skip(static_cast<long>(length) + 4)) break;
      continue;
    }
    Bytes data;
    unsigned char crc[4];
    if (!file.read(data, length) || !file.read(crc, 4)) break;
    kept += length;
    Bytes chunk(chunk_head, chunk_head + 8);
    chunk.insert(chunk.end(), data.begin(), data.end());
    chunk.insert(chunk.end(), crc, crc + 4);
    int block = -1;
    if (type == "IHDR" && header_chunk.empty()) header_chunk = chunk;
    if (type == "pHYs" && length == 9 && data[8] == 1 && !sorted.resolution.known()) {
      sorted.resolution = Resolution{read_be32(&data[0]) * 0.0254, read_be32(&data[4]) * 0.0254, false};
    }
    if (type == "eXIf") block = exif_block;
    if (type == "iCCP") block = icc_block;
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") block = png_text_block(data);
    if (block >= 0) parts[block].insert(parts[block].end(), chunk.begin(), chunk.end());
  }
  if (header_chunk.empty()) return false;
  static const unsigned char end_chunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  for (int block = 0; block < block_count; ++block) {
    if (parts[block].empty()) continue;
    Bytes& part = sorted.part[block];
    part.assign(signature, signature + 8);
    part.insert(part.end(), header_chunk.begin(), header_chunk.end());
    part.insert(part.end(), parts[block].begin(), parts[block].end());
    part.insert(part.end(), end_chunk, end_chunk + 12);
  }
  return true;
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
};

// Takes the blocks in `wanted` from an image whose readMetadata has run (or raised `error`);
// a wanted block known to be in the file that the library could not parse is dropped with
// the library's reason.
void take_blocks(Exiv2::Image& image, unsigned wanted, bool known_present, const std::string& error,
                 ReadBlocks& out) {
  const auto wants = [&](int block) { return (wanted & (1u << block)) != 0; };
  // A block that is there and parsed to nothing without complaint had nothing to copy.
  const auto lost = [&](int block) {
    if (known_present && !error.empty()) out.drops.push_back(Drop{block_names[block], short_reason(error)});
  };
  if (wants(exif_block)) {
    Exiv2::ExifData exif = image.exifData();
    if (image.imageType() == Exiv2::ImageType::tiff) {
      const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
      if (tag != exif.end() && tag->count() == 1) out.orientation = static_cast<int>(tag->toLong());
    }
    if (!out.resolution.known()) out.resolution = exif_resolution(exif);
    const bool had_any = !exif.empty();
    strip_for_copy(exif);
    if (!exif.empty()) {
      try {
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
        out.block[exif_block].assign(blob.begin(), blob.end());
      } catch (const std::exception& raised) {
        out.drops.push_back(Drop{block_names[exif_block], short_reason(as_line(raised.what()))});
      }
    } else if (!had_any) {
      lost(exif_block);
    }
  }
  if (wants(iptc_block)) {
    if (!image.iptcData().empty()) {
      const Exiv2::DataBuf iptc = Exiv2::IptcParser::encode(image.iptcData());
      out.block[iptc_block].assign(reinterpret_cast<const char*>(iptc.pData_), static_cast<size_t>(iptc.size_));
    } else {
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
    if (!image.xmpData().empty()) {
      std::string encoded;
      if (Exiv2::XmpParser::encode(encoded, image.xmpData()) == 0) out.block[xmp_block] = encoded;
    } else if (!error.empty() && packet.find_first_not_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
      out.block[xmp_block] = packet;
      out.xmp_error = short_reason(error);
    } else {
      lost(xmp_block);
    }
  }
  if (wants(icc_block)) {
    if (image.iccProfileDefined()) {
      const Exiv2::DataBuf* icc = image.iccProfile();
      std::string profile(reinterpret_cast<const char*>(icc->pData_), static_cast<size_t>(icc->size_));
      // The output's pixels are always RGB: a grey or CMYK photograph's profile would make
      // colour-managed viewers misread them.
      if (profile.size() >= 20 && profile.compare(16, 4, "RGB ") != 0) {
        std::string space = profile.substr(16, 4);
        while (!space.empty() && (space.back() == ' ' || space.back() == '\0')) space.pop_back();
        out.drops.push_back(Drop{block_names[icc_block], "for " + as_line(space) + " pixels, the output's are RGB"});
      } else {
        out.block[icc_block] = profile;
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

// Reads one small file (or the whole one) and takes the blocks in `wanted` from it.
void read_part(PhotoFormat format, Exiv2::BasicIo::AutoPtr io, unsigned wanted, bool known_present,
               ReadBlocks& out) {
  ErrorCapture capture;
  std::unique_ptr<Exiv2::Image> image;
  std::string error;
  try {
    image = open_as(format, io);
    if (image == nullptr || !image->good()) return;
    image->readMetadata();
  } catch (const std::exception& raised) {
    error = as_line(raised.what());
  }
  if (error.empty()) error = capture.text;
  if (image == nullptr) return;
  try {
    take_blocks(*image, wanted, known_present, error, out);
  } catch (const std::exception& raised) {
    out.drops.push_back(Drop{"", "the photograph's metadata is unreadable (" + as_line(raised.what()) + ")"});
  }
}

std::string read_in_child(const std::string& path, PhotoFormat format) {
  prepare_library();
  ReadBlocks blocks;
  SortedInput sorted;
  const bool sorted_ok = (format == PhotoFormat::jpeg && sort_jpeg(path, sorted)) ||
                         (format == PhotoFormat::png && sort_png(path, sorted));
  if (sorted_ok) {
    blocks.resolution = sorted.resolution;
    for (int block = 0; block < block_count; ++block) {
      const Bytes& part = sorted.part[block];
      if (part.empty()) continue;
      read_part(format, Exiv2::BasicIo::AutoPtr(new Exiv2::MemIo(part.data(), static_cast<long>(part.size()))),
                1u << block, true, blocks);
    }
  } else {
    // A TIFF keeps its metadata in the tags of its directories, a WebP in chunks: the library
    // reads them from the whole file in one pass.
    const size_t drops_before = blocks.drops.size();
    ErrorCapture capture;
    std::string error;
    std::unique_ptr<Exiv2::Image> image;
    try {
      image = open_as(format, Exiv2::BasicIo::AutoPtr(new Exiv2::FileIo(path)));
      if (image != nullptr && image->good()) image->readMetadata();
    } catch (const std::exception& raised) {
      error = as_line(raised.what());
    }
    if (error.empty()) error = capture.text;
    if (image != nullptr) {
      try {
        take_blocks(*image, (1u << block_count) - 1, false, error, blocks);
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
  std::string record;
  for (int block = 0; block < block_count; ++block) {
    if (!blocks.block[block].empty()) put(record, static_cast<char>('0' + block), blocks.block[block]);
  }
  if (!blocks.xmp_error.empty()) put(record, 'x', blocks.xmp_error);
  if (blocks.orientation != 0) put(record, 'o', std::to_string(blocks.orientation));
  if (blocks.resolution.known()) put(record, 'r', resolution_field(blocks.resolution));
  for (const Drop& drop : blocks.drops) put(record, 'd', drop_field(drop));
  return record;
}

// ------------------------------------------------------------------ the TIFF reader's turn

std::vector<unsigned char> io_bytes(Exiv2::BasicIo& io) {
  io.open();
  const long size = static_cast<long>(io.size());
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  if (size > 0 && io.read(bytes.data(), size) != size) bytes.clear();
  io.close();
  return bytes;
}

// OpenCV's TIFF reader turns the pixels upright by the file's orientation tag even when told to
// ignore it (libtiff's reading interface does the turn). Whether it does, for this tag value,
// is asked of the reader itself on a tiny TIFF made here: the pixels of a photograph read that
// way are upright, and a copied tag would turn them a second time.
bool tiff_reader_applies_orientation(int orientation) try {
  prepare_library();
  cv::Mat probe(2, 3, CV_8UC3);
  for (int i = 0; i < 6; ++i) probe.at<cv::Vec3b>(i / 3, i % 3) = cv::Vec3b(40 * i, 255 - 40 * i, 7 * i);
  std::vector<unsigned char> tiff;
  if (!cv::imencode(".tiff", probe, tiff)) return false;
  auto image = open_bytes(PhotoFormat::tiff, tiff.data(), tiff.size());
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
  image->setExifData(exif);
  image->writeMetadata();
  const std::vector<unsigned char> turned = io_bytes(image->io());
  if (turned.empty()) return false;
  const cv::Mat read = cv::imdecode(turned, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  return read.size() != probe.size() || cv::norm(read, probe, cv::NORM_INF) != 0;
} catch (const std::exception&) {
  return false;  // as the reader is told: pixels as stored
}

// ------------------------------------------------------------------ repairs of written files

// Exiv2 0.27 writes a PNG's iCCP chunk with an empty profile name, which PNG forbids and libpng
// rejects ("bad keyword"), dropping the profile. Give the chunk a name.
void name_png_icc_profile(Bytes& png) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) return;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const size_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) return;
    if (std::memcmp(&png[at + 4], "iCCP", 4) == 0) {
      if (length == 0 || png[at + 8] != 0) return;  // already named
      static const char name[] = "ICC profile";
      Bytes chunk;
      append_be32(chunk, static_cast<uint32_t>(length + sizeof name - 1));
      chunk.insert(chunk.end(), {'i', 'C', 'C', 'P'});
      chunk.insert(chunk.end(), name, name + sizeof name - 1);
      chunk.insert(chunk.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
      append_be32(chunk, png_crc(chunk.data() + 4, chunk.size() - 4));
      png.erase(png.begin() + at, png.begin() + at + 12 + length);
      png.insert(png.begin() + at, chunk.begin(), chunk.end());
      return;
    }
    at += 12 + length;
  }
}

// Exiv2 0.27 writes a WebP's ICC profile chunk under the tag "VP8X" (the header chunk's tag)
// instead of "ICCP", which libwebp's demuxer refuses. Give the chunk its tag.
void tag_webp_icc_profile(Bytes& webp) {
  if (webp.size() < 12 || std::memcmp(webp.data(), "RIFF", 4) != 0 ||
      std::memcmp(webp.data() + 8, "WEBP", 4) != 0) {
    return;
  }
  size_t at = 12;
  bool header_seen = false;
  while (at + 8 <= webp.size()) {
    const size_t length = read_le32(&webp[at + 4]);
    if (length > webp.size() - at - 8) return;
    if (std::memcmp(&webp[at], "VP8X", 4) == 0) {
      const bool looks_like_icc = length >= 128 && std::memcmp(&webp[at + 8 + 36], "acsp", 4) == 0;
      if (header_seen && looks_like_icc) {
        std::memcpy(&webp[at], "ICCP", 4);
        return;
      }
      header_seen = true;
    }
    at += 8 + length + (length & 1);
  }
}

// ------------------------------------------------------------------ resolution on the output

uint16_t density(double value) {
  return static_cast<uint16_t>(std::min(65535.0, std::max(1.0, std::round(value))));
}

// The JFIF segment that a JPEG encoder writes first: its units and densities.
void set_jfif_density(Bytes& jpeg, const Resolution& r) {
  if (jpeg.size() < 20 || jpeg[2] != 0xff || jpeg[3] != 0xe0 || std::memcmp(&jpeg[6], "JFIF\0", 5) != 0) return;
  const double scale = r.centimetres ? 1 / 2.54 : 1.0;
  const uint16_t x = density(r.x * scale);
  const uint16_t y = density(r.y * scale);
  jpeg[13] = r.centimetres ? 2 : 1;
  jpeg[14] = static_cast<unsigned char>(x >> 8);
  jpeg[15] = static_cast<unsigned char>(x);
  jpeg[16] = static_cast<unsigned char>(y >> 8);
  jpeg[17] = static_cast<unsigned char>(y);
}

uint32_t per_metre(double dpi) {
  return static_cast<uint32_t>(std::min(4294967295.0, std::max(1.0, std::round(dpi / 0.0254))));
}

// A pHYs chunk right after the header chunk, in place of any there was.
void set_png_physical_size(Bytes& png, const Resolution& r) {
  if (png.size() < 33 || std::memcmp(&png[12], "IHDR", 4) != 0 || read_be32(&png[8]) != 13) return;
  for (size_t at = 33; at + 12 <= png.size();) {
    const size_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) return;
    if (std::memcmp(&png[at + 4], "pHYs", 4) == 0) {
      png.erase(png.begin() + at, png.begin() + at + 12 + length);
      continue;
    }
    at += 12 + length;
  }
  Bytes chunk;
  append_be32(chunk, 9);
  chunk.insert(chunk.end(), {'p', 'H', 'Y', 's'});
  append_be32(chunk, per_metre(r.x));
  append_be32(chunk, per_metre(r.y));
  chunk.push_back(1);
  append_be32(chunk, png_crc(chunk.data() + 4, chunk.size() - 4));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
}

void put_le32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A BMP's info header holds pixels per metre at bytes 38 and 42.
void set_bmp_density(Bytes& bmp, const Resolution& r) {
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M' || read_le32(&bmp[14]) < 40) return;
  put_le32(&bmp[38], std::min<uint32_t>(per_metre(r.x), 0x7fffffff));
  put_le32(&bmp[42], std::min<uint32_t>(per_metre(r.y), 0x7fffffff));
}

// One entry of a TIFF directory to be set: its tag, field type, count and value bytes in the
// file's byte order.
struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  Bytes value;
};

class TiffOrder {
 public:
  explicit TiffOrder(bool little) : little_(little) {}
  uint16_t get16(const Bytes& b, size_t at) const {
    return little_ ? uint16_t(b[at] | (b[at + 1] << 8)) : uint16_t((b[at] << 8) | b[at + 1]);
  }
  uint32_t get32(const Bytes& b, size_t at) const { return little_ ? read_le32(&b[at]) : read_be32(&b[at]); }
  void put16(Bytes& b, uint16_t v) const {
    if (little_) {
      b.insert(b.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)});
    } else {
      b.insert(b.end(), {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
    }
  }
  void put32(Bytes& b, uint32_t v) const {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (little_ ? 8 * i : 24 - 8 * i)));
  }
  void set32(Bytes& b, size_t at, uint32_t v) const {
    Bytes four;
    put32(four, v);
    std::copy(four.begin(), four.end(), b.begin() + static_cast<long>(at));
  }

 private:
  bool little_;
};

// Sets `entries` in the first directory of a classic TIFF: a new directory holding the old
// entries, less those of the same tags, and the new ones in tag order is appended with its
// values, and the header points at it. The library writes neither a TIFF's resolution nor an
// XMP packet that it cannot parse. False, with `tiff` unchanged, for a file of another shape.
bool set_tiff_entries(Bytes& tiff, std::vector<TiffEntry> entries) {
  if (tiff.size() < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) return false;
  const TiffOrder order(tiff[0] == 'I');
  if (order.get16(tiff, 2) != 42) return false;
  const size_t directory = order.get32(tiff, 4);
  if (directory < 8 || directory + 2 > tiff.size()) return false;
  const size_t count = order.get16(tiff, directory);
  if (directory + 2 + 12 * count + 4 > tiff.size()) return false;
  std::vector<std::pair<uint16_t, Bytes>> kept;  // tag and the whole 12-byte entry
  for (size_t i = 0; i < count; ++i) {
    const size_t at = directory + 2 + 12 * i;
    const uint16_t tag = order.get16(tiff, at);
    const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const TiffEntry& e) { return e.tag == tag; });
    if (!replaced) kept.emplace_back(tag, Bytes(tiff.begin() + static_cast<long>(at), tiff.begin() + static_cast<long>(at + 12)));
  }
  const uint32_t next_directory = order.get32(tiff, directory + 2 + 12 * count);
  Bytes out = tiff;
  if (out.size() % 2 != 0) out.push_back(0);
  const size_t total = kept.size() + entries.size();
  const size_t new_directory = out.size();
  size_t value_at = new_directory + 2 + 12 * total + 4;
  if (value_at + 65536 > 0xffffffffu) return false;
  Bytes values;
  for (TiffEntry& entry : entries) {
    Bytes field;
    order.put16(field, entry.tag);
    order.put16(field, entry.type);
    order.put32(field, entry.count);
    if (entry.value.size() <= 4) {
      entry.value.resize(4, 0);
      field.insert(field.end(), entry.value.begin(), entry.value.end());
    } else {
      order.put32(field, static_cast<uint32_t>(value_at + values.size()));
      values.insert(values.end(), entry.value.begin(), entry.value.end());
      if (values.size() % 2 != 0) values.push_back(0);
    }
    kept.emplace_back(entry.tag, field);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  order.put16(out, static_cast<uint16_t>(total));
  for (const auto& entry : kept) out.insert(out.end(), entry.second.begin(), entry.second.end());
  order.put32(out, next_directory);
  out.insert(out.end(), values.begin(), values.end());
  order.set32(out, 4, static_cast<uint32_t>(new_directory));
  tiff.swap(out);
  return true;
}

TiffEntry rational_entry(const TiffOrder& order, uint16_t tag, double value) {
  // Whole numbers exactly; anything else to a thousandth.
  const bool whole = value == std::floor(value);
  const double numerator = std::min(4e9, whole ? value : std::round(value * 1000));
  TiffEntry entry{tag, 5, 1, {}};
  order.put32(entry.value, static_cast<uint32_t>(numerator));
  order.put32(entry.value, whole ? 1 : 1000);
  return entry;
}

void set_tiff_resolution(Bytes& tiff, const Resolution& r) {
  if (tiff.size() < 2) return;
  const TiffOrder order(tiff[0] == 'I');
  const double scale = r.centimetres ? 1 / 2.54 : 1.0;
  TiffEntry unit{296, 3, 1, {}};
  order.put16(unit.value, r.centimetres ? 3 : 2);
  set_tiff_entries(tiff, {rational_entry(order, 282, r.x * scale), rational_entry(order, 283, r.y * scale), unit});
}

// The XMP packet as it stands, in the tag that holds a TIFF's XMP (700, bytes).
bool set_tiff_xmp_packet(Bytes& tiff, const std::string& packet) {
  if (packet.size() > 0x7fffffffu) return false;
  return set_tiff_entries(tiff, {TiffEntry{700, 1, static_cast<uint32_t>(packet.size()), Bytes(packet.begin(), packet.end())}});
}

// ------------------------------------------------------------------ writing, in the child

struct CarriedBlocks {
  std::string block[block_count];
  std::string xmp_error;
  bool mark_upright = false;
  Resolution resolution;
};

struct Attempt {
  Bytes bytes;
  std::vector<Drop> drops;  // blocks that this format does not take, or that did not come back
  std::string error;        // set when the write failed as a whole
  bool xmp_unparsed_written = false;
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
    if (has(exif_block)) {
      if (!writable(Exiv2::mdExif)) {
        attempt.drops.push_back(Drop{block_names[exif_block], stores_none});
      } else {
        Exiv2::ExifData from;
        const std::string& blob = source.block[exif_block];
        Exiv2::ExifParser::decode(from, reinterpret_cast<const Exiv2::byte*>(blob.data()), static_cast<uint32_t>(blob.size()));
        // Whatever arrives here is stripped again: the output's own structure tags stay. Its
        // own tags are few (a TIFF's); each key of the copy is there once.
        strip_for_copy(from);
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
        Exiv2::IptcData iptc;
        const std::string& data = source.block[iptc_block];
        Exiv2::IptcParser::decode(iptc, reinterpret_cast<const Exiv2::byte*>(data.data()), static_cast<uint32_t>(data.size()));
        image->setIptcData(iptc);
        written[iptc_block] = true;
      }
    }
    if (has(xmp_block)) {
      const bool unparsed = !source.xmp_error.empty();
      if (!writable(Exiv2::mdXmp)) {
        attempt.drops.push_back(Drop{block_names[xmp_block], unparsed ? source.xmp_error + "; " + stores_none : stores_none});
      } else if (unparsed && format == PhotoFormat::tiff) {
        // The library writes a TIFF's XMP tag from parsed XMP only: the tag is set below.
        written[xmp_block] = attempt.xmp_unparsed_written = true;
      } else if (unparsed) {
        image->clearXmpData();
        image->writeXmpFromPacket(true);
        image->xmpPacket() = source.block[xmp_block];
        written[xmp_block] = attempt.xmp_unparsed_written = true;
      } else {
        Exiv2::XmpData xmp;
        Exiv2::XmpParser::decode(xmp, source.block[xmp_block]);
        set_if_present(xmp, "Xmp.exif.PixelXDimension", size.width);
        set_if_present(xmp, "Xmp.exif.PixelYDimension", size.height);
        set_if_present(xmp, "Xmp.tiff.ImageWidth", size.width);
        set_if_present(xmp, "Xmp.tiff.ImageLength", size.height);
        if (source.mark_upright) set_if_present(xmp, "Xmp.tiff.Orientation", 1);
        image->setXmpData(xmp);
        written[xmp_block] = true;
      }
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
    name_png_icc_profile(attempt.bytes);
    tag_webp_icc_profile(attempt.bytes);
    if (format == PhotoFormat::tiff && attempt.xmp_unparsed_written &&
        !set_tiff_xmp_packet(attempt.bytes, source.block[xmp_block])) {
      attempt.drops.push_back(Drop{block_names[xmp_block], source.xmp_error + "; this TIFF takes parsed XMP only"});
      attempt.xmp_unparsed_written = written[xmp_block] = false;
    }

    // What the new file holds, as a reader of it will find it.
    auto back = open_bytes(format, attempt.bytes.data(), attempt.bytes.size());
    back->readMetadata();
    const Exiv2::Image& read = *back;
    const bool found[block_count] = {
        !back->exifData().empty(), !back->iptcData().empty(),
        // A TIFF's unparsed packet is in the tag set above, which the library reads only parsed.
        attempt.xmp_unparsed_written ? format == PhotoFormat::tiff || !read.xmpPacket().empty()
                                     : !back->xmpData().empty(),
        back->iccProfileDefined(), !back->comment().empty()};
    for (int block = 0; block < block_count; ++block) {
      if (!written[block] || found[block]) continue;
      attempt.drops.push_back(Drop{block_names[block], block == icc_block ? stores_none : "lost on writing"});
      if (block == xmp_block) attempt.xmp_unparsed_written = false;
    }
  } catch (const std::exception& raised) {
    attempt.error = as_line(raised.what());
    attempt.bytes.clear();
  }
  return attempt;
}

std::string apply_in_child(const Bytes& encoded, cv::Size size, const CarriedBlocks& source) {
  prepare_library();
  const PhotoFormat format = photo_format_of(encoded.data(), encoded.size());
  std::vector<Drop> drops;
  unsigned present = 0;
  for (int block = 0; block < block_count; ++block) {
    if (!source.block[block].empty()) present |= 1u << block;
  }
  Attempt result;
  if (!carries_metadata(format)) {
    const std::string stores_none = std::string(photo_format_name(format)) + " stores none";
    for (int block = 0; block < block_count; ++block) {
      if ((present & (1u << block)) != 0) drops.push_back(Drop{block_names[block], stores_none});
    }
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
  if (result.xmp_unparsed_written) {
    drops.insert(drops.begin(), Drop{block_names[xmp_block], source.xmp_error + ": copied unparsed, its pixel size not updated"});
  }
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

}  // namespace

struct PhotoMetadata::Contents {
  CarriedBlocks blocks;
  std::vector<Drop> read_drops;

  bool carries_anything() const {
    for (const std::string& block : blocks.block) {
      if (!block.empty()) return true;
    }
    return blocks.resolution.known();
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

PhotoMetadata PhotoMetadata::read(const std::string& path, const SandboxLimits& limits) {
  PhotoMetadata metadata;
  const PhotoFormat format = photo_format_of_file(path);
  if (!carries_metadata(format)) return metadata;
  // The library is made ready here, before any child: the child then only uses it.
  prepare_library();
  std::string record;
  if (!run_in_sandbox([&] { return read_in_child(path, format); }, limits, record)) {
    metadata.problem_ = "the metadata could not be read within its limits";
    return metadata;
  }
  auto contents = std::make_unique<Contents>();
  int orientation = 0;
  const bool whole = for_each_field(record, [&](char tag, const std::string& bytes) {
    if (tag >= '0' && tag < '0' + block_count) contents->blocks.block[tag - '0'] = bytes;
    if (tag == 'x') contents->blocks.xmp_error = bytes;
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
  if (!run_in_sandbox([&] { return apply_in_child(encoded, size, source.blocks); }, limits, record)) {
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
