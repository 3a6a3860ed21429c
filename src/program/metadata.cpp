#include "program/metadata.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include <exiv2/exiv2.hpp>
#include <opencv2/imgcodecs.hpp>

namespace plumo {

uint32_t crc32(const unsigned char* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

namespace {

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

bool is_unknown_type(const Exiv2::AnyError& error) {
  return error.code() == Exiv2::kerFileContainsUnknownImageType ||
         error.code() == Exiv2::kerMemoryContainsUnknownImageType;
}

// ------------------------------------------------------------------ what is copied

// Tags that describe how the input file stored its pixels, not the photograph: the output's
// encoder writes its own. The ICC profile, XMP and IPTC that a TIFF keeps in tags travel by
// their own way.
const char* const storage_tags[] = {
    "Exif.Image.NewSubfileType",   "Exif.Image.SubfileType",
    "Exif.Image.BitsPerSample",    "Exif.Image.Compression",
    "Exif.Image.PhotometricInterpretation", "Exif.Image.FillOrder",
    "Exif.Image.StripOffsets",     "Exif.Image.SamplesPerPixel",
    "Exif.Image.RowsPerStrip",     "Exif.Image.StripByteCounts",
    "Exif.Image.PlanarConfiguration", "Exif.Image.Predictor",
    "Exif.Image.TileWidth",        "Exif.Image.TileLength",
    "Exif.Image.TileOffsets",      "Exif.Image.TileByteCounts",
    "Exif.Image.SubIFDs",          "Exif.Image.ExtraSamples",
    "Exif.Image.SampleFormat",     "Exif.Image.JPEGTables",
    "Exif.Image.JPEGInterchangeFormat", "Exif.Image.JPEGInterchangeFormatLength",
    "Exif.Image.YCbCrSubSampling", "Exif.Image.YCbCrPositioning",
    "Exif.Image.InterColorProfile", "Exif.Image.XMLPacket",
    "Exif.Image.IPTCNAA",
};

void erase_key(Exiv2::ExifData& exif, const char* key) {
  const auto found = exif.findKey(Exiv2::ExifKey(key));
  if (found != exif.end()) exif.erase(found);
}

// The EXIF as it goes onto every output: no thumbnail (it would show the noisy photograph),
// nothing about the input's storage.
void strip_for_copy(Exiv2::ExifData& exif) {
  Exiv2::ExifThumb(exif).erase();
  for (const char* key : storage_tags) erase_key(exif, key);
}

void set_if_present(Exiv2::ExifData& exif, const char* key, int value) {
  const auto found = exif.findKey(Exiv2::ExifKey(key));
  if (found != exif.end()) found->setValue(std::to_string(value));
}

void set_if_present(Exiv2::XmpData& xmp, const char* key, int value) {
  const auto found = xmp.findKey(Exiv2::XmpKey(key));
  if (found != xmp.end()) found->setValue(std::to_string(value));
}

// OpenCV's TIFF reader turns the pixels upright by the file's orientation tag even when told to
// ignore it (libtiff's reading interface does the turn). Whether it does, for this tag value,
// is asked of the reader itself on a tiny TIFF: the pixels of a photograph read that way are
// upright, and a copied tag would turn them a second time.
bool tiff_reader_applies_orientation(int orientation) try {
  cv::Mat probe(2, 3, CV_8UC3);
  for (int i = 0; i < 6; ++i) probe.at<cv::Vec3b>(i / 3, i % 3) = cv::Vec3b(40 * i, 255 - 40 * i, 7 * i);
  std::vector<unsigned char> tiff;
  if (!cv::imencode(".tiff", probe, tiff)) return false;
  auto image = Exiv2::ImageFactory::open(tiff.data(), static_cast<long>(tiff.size()));
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
  image->setExifData(exif);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.open();
  std::vector<unsigned char> turned(io.size());
  const bool whole = io.read(turned.data(), static_cast<long>(turned.size())) == static_cast<long>(turned.size());
  io.close();
  if (!whole) return false;
  const cv::Mat read = cv::imdecode(turned, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  return read.size() != probe.size() || cv::norm(read, probe, cv::NORM_INF) != 0;
} catch (const std::exception&) {
  return false;  // as the reader is told: pixels as stored
}

void mark_upright_if_turned_by_reader(const Exiv2::Image& image, Exiv2::ExifData& exif, Exiv2::XmpData& xmp) {
  if (image.imageType() != Exiv2::ImageType::tiff) return;
  const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (tag == exif.end() || tag->count() != 1) return;
  const long orientation = tag->toLong();
  if (orientation < 2 || orientation > 8 || !tiff_reader_applies_orientation(static_cast<int>(orientation))) return;
  tag->setValue("1");
  const auto xmp_tag = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
  if (xmp_tag != xmp.end()) xmp_tag->setValue("1");
}

// ------------------------------------------------------------------ repairs of written files

uint32_t read_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t read_le32(const unsigned char* p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

void append_be32(std::vector<unsigned char>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// Exiv2 0.27 writes a PNG's iCCP chunk with an empty profile name, which PNG forbids and libpng
// rejects ("bad keyword"), dropping the profile. Give the chunk a name.
void name_png_icc_profile(std::vector<unsigned char>& png) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) return;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const size_t length = read_be32(&png[at]);
    if (length > png.size() - at - 12) return;
    if (std::memcmp(&png[at + 4], "iCCP", 4) == 0) {
      if (length == 0 || png[at + 8] != 0) return;  // already named
      static const char name[] = "ICC profile";
      std::vector<unsigned char> chunk;
      append_be32(chunk, static_cast<uint32_t>(length + sizeof name - 1));
      chunk.insert(chunk.end(), {'i', 'C', 'C', 'P'});
      chunk.insert(chunk.end(), name, name + sizeof name - 1);
      chunk.insert(chunk.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
      append_be32(chunk, crc32(chunk.data() + 4, chunk.size() - 4));
      png.erase(png.begin() + at, png.begin() + at + 12 + length);
      png.insert(png.begin() + at, chunk.begin(), chunk.end());
      return;
    }
    at += 12 + length;
  }
}

// Exiv2 0.27 writes a WebP's ICC profile chunk under the tag "VP8X" (the header chunk's tag)
// instead of "ICCP", which libwebp's demuxer refuses. Give the chunk its tag.
void tag_webp_icc_profile(std::vector<unsigned char>& webp) {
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

std::vector<unsigned char> io_bytes(Exiv2::BasicIo& io) {
  io.open();
  const long size = static_cast<long>(io.size());
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  if (size > 0 && io.read(bytes.data(), size) != size) bytes.clear();
  io.close();
  return bytes;
}

std::string join(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

}  // namespace

struct PhotoMetadata::Contents {
  Exiv2::ExifData exif;
  Exiv2::IptcData iptc;
  Exiv2::XmpData xmp;
  std::vector<unsigned char> icc;
  std::string icc_left_behind;  // why the photograph's profile does not fit the output

  bool nothing_to_write() const { return exif.empty() && iptc.empty() && xmp.empty() && icc.empty(); }
};

PhotoMetadata::PhotoMetadata() = default;
PhotoMetadata::~PhotoMetadata() = default;
PhotoMetadata::PhotoMetadata(PhotoMetadata&&) noexcept = default;
PhotoMetadata& PhotoMetadata::operator=(PhotoMetadata&&) noexcept = default;

bool PhotoMetadata::empty() const { return contents_ == nullptr && problem_.empty(); }

const std::string& PhotoMetadata::problem() const { return problem_; }

PhotoMetadata PhotoMetadata::read(const std::string& path) {
  prepare_library();
  PhotoMetadata metadata;
  ErrorCapture capture;
  auto contents = std::make_unique<Contents>();
  try {
    // A local file always: the library would take a path beginning "http://" for an address.
    // Exiv2 0.27 hands its streams over as std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path));
#pragma GCC diagnostic pop
    auto image = Exiv2::ImageFactory::open(io);
    if (image.get() == nullptr) return metadata;
    image->readMetadata();
    contents->exif = image->exifData();
    contents->iptc = image->iptcData();
    contents->xmp = image->xmpData();
    if (image->iccProfileDefined()) {
      const Exiv2::DataBuf* icc = image->iccProfile();
      contents->icc.assign(icc->pData_, icc->pData_ + icc->size_);
    }
    // The output's pixels are always RGB: a grey or CMYK photograph's profile would make
    // colour-managed viewers misread them.
    if (contents->icc.size() >= 20 && std::memcmp(&contents->icc[16], "RGB ", 4) != 0) {
      std::string space(contents->icc.begin() + 16, contents->icc.begin() + 20);
      while (!space.empty() && (space.back() == ' ' || space.back() == '\0')) space.pop_back();
      contents->icc_left_behind = "the ICC profile is for " + as_line(space) + " pixels, the output's are RGB";
      contents->icc.clear();
    }
    mark_upright_if_turned_by_reader(*image, contents->exif, contents->xmp);
  } catch (const Exiv2::AnyError& error) {
    if (is_unknown_type(error)) return metadata;
    metadata.problem_ = as_line(error.what());
    return metadata;
  } catch (const std::exception& error) {
    metadata.problem_ = as_line(error.what());
    return metadata;
  }
  if (!capture.text.empty()) {
    metadata.problem_ = capture.text;
    return metadata;
  }
  strip_for_copy(contents->exif);
  if (!contents->nothing_to_write() || !contents->icc_left_behind.empty()) {
    metadata.contents_ = std::move(contents);
  }
  return metadata;
}

std::string PhotoMetadata::apply_to(std::vector<unsigned char>& encoded, cv::Size size) const {
  if (!problem_.empty()) return "the photograph's metadata is unreadable (" + problem_ + ")";
  if (contents_ == nullptr) return std::string();
  prepare_library();
  const std::string stores_none = "the output format stores no metadata";
  const Contents& source = *contents_;
  if (source.nothing_to_write()) return source.icc_left_behind;
  // A profile left behind is told beside what the output format could not take.
  const auto told = [&](const std::string& reason) {
    if (source.icc_left_behind.empty()) return reason;
    return reason.empty() ? source.icc_left_behind : source.icc_left_behind + "; " + reason;
  };
  ErrorCapture capture;
  try {
    auto image =
        Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
    if (image.get() == nullptr) return stores_none;
    image->readMetadata();
    const auto writable = [&](Exiv2::MetadataId kind) {
      return (image->checkMode(kind) & Exiv2::amWrite) != 0;
    };
    bool any_set = false;
    if (!source.exif.empty() && writable(Exiv2::mdExif)) {
      // Onto what the encoder wrote: a TIFF keeps its own storage tags.
      Exiv2::ExifData exif = image->exifData();
      for (const Exiv2::Exifdatum& datum : source.exif) exif[datum.key()].setValue(&datum.value());
      set_if_present(exif, "Exif.Photo.PixelXDimension", size.width);
      set_if_present(exif, "Exif.Photo.PixelYDimension", size.height);
      set_if_present(exif, "Exif.Image.ImageWidth", size.width);
      set_if_present(exif, "Exif.Image.ImageLength", size.height);
      image->setExifData(exif);
      any_set = true;
    }
    if (!source.iptc.empty() && writable(Exiv2::mdIptc)) {
      image->setIptcData(source.iptc);
      any_set = true;
    }
    if (!source.xmp.empty() && writable(Exiv2::mdXmp)) {
      Exiv2::XmpData xmp = source.xmp;
      set_if_present(xmp, "Xmp.exif.PixelXDimension", size.width);
      set_if_present(xmp, "Xmp.exif.PixelYDimension", size.height);
      set_if_present(xmp, "Xmp.tiff.ImageWidth", size.width);
      set_if_present(xmp, "Xmp.tiff.ImageLength", size.height);
      image->setXmpData(xmp);
      any_set = true;
    }
    // The library tells nothing of which formats take a profile: the read-back below does.
    const bool takes_any = any_set || writable(Exiv2::mdExif) || writable(Exiv2::mdXmp);
    if (!takes_any) return stores_none;
    if (!source.icc.empty()) {
      Exiv2::DataBuf icc(source.icc.data(), static_cast<long>(source.icc.size()));
      image->setIccProfile(icc, true);
    }
    image->writeMetadata();
    std::vector<unsigned char> written = io_bytes(image->io());
    name_png_icc_profile(written);
    tag_webp_icc_profile(written);

    // What the new file holds, as a reader of it will find it.
    auto back =
        Exiv2::ImageFactory::open(written.data(), static_cast<long>(written.size()));
    back->readMetadata();
    if (!capture.text.empty()) {
      return "the output's metadata could not be written (" + capture.text + ")";
    }
    std::vector<std::string> missing;
    if (!source.exif.empty() && back->exifData().empty()) missing.push_back("EXIF");
    if (!source.xmp.empty() && back->xmpData().empty()) missing.push_back("XMP");
    if (!source.iptc.empty() && back->iptcData().empty()) missing.push_back("IPTC");
    if (!source.icc.empty() && !back->iccProfileDefined()) missing.push_back("ICC profile");
    const size_t kinds = !source.exif.empty() + !source.xmp.empty() + !source.iptc.empty() +
                         !source.icc.empty();
    if (missing.size() == kinds) return stores_none;
    encoded.swap(written);
    return told(missing.empty() ? std::string() : "the output format stores no " + join(missing, " or "));
  } catch (const Exiv2::AnyError& error) {
    if (is_unknown_type(error)) return stores_none;
    return "the output's metadata could not be written (" + as_line(error.what()) + ")";
  } catch (const std::exception& error) {
    return "the output's metadata could not be written (" + as_line(error.what()) + ")";
  }
}

}  // namespace plumo
