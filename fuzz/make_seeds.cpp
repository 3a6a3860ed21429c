// SPDX-License-Identifier: Apache-2.0
// Writes the starting corpus of fuzz_decode_enhance and fuzz_metadata into the folder named
// on the command line: tiny encoded images (PNG, JPEG, BMP, PPM, TIFF, WebP); the same in
// JPEG, PNG, TIFF and WebP carrying EXIF, XMP, IPTC and an ICC profile; and the files the
// program must refuse or read around: a DICOM file, a BMFF (ftyp) file, files that begin as
// Matroska, ASF and AVI, and a valid PPM whose comment puts "ftyp" at byte 4.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

using Bytes = std::vector<unsigned char>;

std::string folder;
int written = 0;

bool save(const std::string& name, const Bytes& bytes) {
  const std::string path = folder + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !ok) {
    std::perror(path.c_str());
    return false;
  }
  ++written;
  return true;
}

void append(Bytes& out, const char* text, size_t size) { out.insert(out.end(), text, text + size); }
void append(Bytes& out, const std::string& text) { append(out, text.data(), text.size()); }
void append_be32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}
void append_le32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// A minimal RGB display profile: header, one white-point tag.
Bytes icc_profile() {
  Bytes icc;
  append_be32(icc, 164);
  append(icc, "test", 4);
  append_be32(icc, 0x02100000);
  append(icc, "mntrRGB XYZ ", 12);
  icc.resize(36, 0);
  append(icc, "acsp", 4);
  icc.resize(68, 0);
  append_be32(icc, 0x0000f6d6);
  append_be32(icc, 0x00010000);
  append_be32(icc, 0x0000d32d);
  icc.resize(128, 0);
  append_be32(icc, 1);
  append(icc, "wtpt", 4);
  append_be32(icc, 144);
  append_be32(icc, 20);
  append(icc, "XYZ \0\0\0\0", 8);
  append_be32(icc, 0x0000f351);
  append_be32(icc, 0x00010000);
  append_be32(icc, 0x000116cc);
  return icc;
}

// The encoded image with a little of every kind of metadata, or nothing when the library
// cannot write it into that format.
Bytes with_metadata(const Bytes& encoded, int orientation) {
  try {
    auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
    if (image.get() == nullptr) return Bytes();
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.Image.Make"] = "Seed";
    exif["Exif.Image.Model"] = "Camera 1";
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
    exif["Exif.Photo.DateTimeOriginal"] = "2020:01:02 03:04:05";
    exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(9);
    exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(7);
    exif["Exif.Photo.UserComment"] = "charset=Ascii a comment";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 2400/100";
    image->setExifData(exif);
    Exiv2::XmpData xmp;
    xmp["Xmp.dc.title"] = "lang=x-default A title";
    xmp["Xmp.tiff.Orientation"] = orientation;
    image->setXmpData(xmp);
    if ((image->checkMode(Exiv2::mdIptc) & Exiv2::amWrite) != 0) {
      Exiv2::IptcData iptc;
      iptc["Iptc.Application2.Caption"] = "A caption";
      iptc["Iptc.Application2.Keywords"] = "seed";
      image->setIptcData(iptc);
    }
    const Bytes icc = icc_profile();
    Exiv2::DataBuf profile(icc.data(), static_cast<long>(icc.size()));
    image->setIccProfile(profile, true);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    Bytes bytes(static_cast<size_t>(io.size()));
    if (!bytes.empty() && io.read(bytes.data(), static_cast<long>(bytes.size())) != static_cast<long>(bytes.size())) {
      bytes.clear();
    }
    io.close();
    return bytes;
  } catch (const Exiv2::AnyError& error) {
    std::fprintf(stderr, "make_seeds: no metadata seed: %s\n", error.what());
    return Bytes();
  }
}

cv::Mat seed_image(int rows, int cols, bool noisy, cv::RNG& rng) {
  cv::Mat image(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int base = (r * 255) / std::max(rows, 1);
      const int noise = noisy ? rng.uniform(-20, 21) : 0;
      image.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(base + noise),
                                            cv::saturate_cast<uchar>(c * 5 + noise),
                                            cv::saturate_cast<uchar>(128 - noise));
    }
  }
  return image;
}

// 128 bytes of preamble, "DICM", then explicit-VR little-endian elements: the transfer syntax,
// the image's rows, columns, bits and a short pixel data element.
Bytes dicom_file() {
  Bytes out(128, 0);
  append(out, "DICM", 4);
  const auto element = [&out](uint16_t group, uint16_t tag, const char* vr, const Bytes& value) {
    out.push_back(static_cast<unsigned char>(group));
    out.push_back(static_cast<unsigned char>(group >> 8));
    out.push_back(static_cast<unsigned char>(tag));
    out.push_back(static_cast<unsigned char>(tag >> 8));
    append(out, vr, 2);
    out.push_back(static_cast<unsigned char>(value.size()));
    out.push_back(static_cast<unsigned char>(value.size() >> 8));
    out.insert(out.end(), value.begin(), value.end());
  };
  const std::string syntax("1.2.840.10008.1.2.1", 20);  // padded to even length with a NUL
  element(0x0002, 0x0010, "UI", Bytes(syntax.begin(), syntax.end()));
  element(0x0028, 0x0002, "US", {1, 0});   // samples per pixel
  element(0x0028, 0x0010, "US", {4, 0});   // rows
  element(0x0028, 0x0011, "US", {4, 0});   // columns
  element(0x0028, 0x0100, "US", {8, 0});   // bits allocated
  element(0x0028, 0x0101, "US", {8, 0});   // bits stored
  out.insert(out.end(), {0xe0, 0x7f, 0x10, 0x00, 'O', 'B', 0, 0});
  append_le32(out, 16);
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<unsigned char>(i * 16));
  return out;
}

// An ISO base media file: an ftyp box naming HEIC, then an empty meta box.
Bytes bmff_file() {
  Bytes out;
  append_be32(out, 24);
  append(out, "ftypheic", 8);
  append_be32(out, 0);
  append(out, "mif1heic", 8);
  append_be32(out, 12);
  append(out, "meta", 4);
  append_be32(out, 0);
  return out;
}

// The first bytes of a video container, then filler: a parser that trusts its sizes runs off.
Bytes prefixed(const Bytes& prefix, size_t total) {
  Bytes out = prefix;
  while (out.size() < total) out.push_back(static_cast<unsigned char>(out.size() * 37));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  Exiv2::XmpParser::initialize();
  cv::RNG rng(7);
  struct Seed {
    int rows, cols;
    bool noisy;
  };
  // Smaller than a patch, between a patch and a noise patch, odd sides, and the largest kept.
  const Seed seeds[] = {{1, 1, false}, {9, 12, true}, {12, 15, true}, {17, 23, true},
                        {32, 32, false}, {48, 48, true}, {64, 64, true}, {33, 47, true}};
  const char* extensions[] = {".png", ".jpg", ".bmp", ".ppm", ".tiff", ".webp"};
  int index = 0;
  for (const Seed& seed : seeds) {
    const cv::Mat image = seed_image(seed.rows, seed.cols, seed.noisy, rng);
    for (const char* extension : extensions) {
      Bytes bytes;
      if (!cv::imencode(extension, image, bytes)) continue;
      if (!save("seed_" + std::to_string(index++) + extension, bytes)) return 1;
    }
  }

  // The formats whose metadata a run copies, with some of each kind, turned and upright.
  const cv::Mat small = seed_image(7, 9, true, rng);
  for (const char* extension : {".jpg", ".png", ".tiff", ".webp"}) {
    Bytes bytes;
    if (!cv::imencode(extension, small, bytes)) continue;
    for (int orientation : {1, 6}) {
      const Bytes tagged = with_metadata(bytes, orientation);
      if (!tagged.empty() &&
          !save("metadata_" + std::to_string(orientation) + extension, tagged)) {
        return 1;
      }
    }
  }

  Bytes ppm;
  if (!cv::imencode(".ppm", small, ppm)) return 1;
  // "P6\n#ftyp...": a valid PPM whose header comment makes byte 4 read as a BMFF box type.
  Bytes ftyp_ppm;
  append(ftyp_ppm, "P6\n#ftypisom comment\n");
  ftyp_ppm.insert(ftyp_ppm.end(), ppm.begin() + 3, ppm.end());
  const Bytes matroska_prefix = {0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 0x01};
  const Bytes asf_prefix = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                            0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
  Bytes avi_prefix;
  append(avi_prefix, "RIFF");
  append_le32(avi_prefix, 4096);
  append(avi_prefix, "AVI LIST");
  append_le32(avi_prefix, 100);
  append(avi_prefix, "hdrl");
  const bool ok = save("dicom.dcm", dicom_file()) && save("bmff.heic", bmff_file()) &&
                  save("ftyp_comment.ppm", ftyp_ppm) &&
                  save("matroska_prefix.bin", prefixed(matroska_prefix, 200)) &&
                  save("asf_prefix.bin", prefixed(asf_prefix, 200)) &&
                  save("avi_prefix.bin", prefixed(avi_prefix, 200));
  if (!ok) return 1;
  std::printf("%d seed files written to %s\n", written, folder.c_str());
  return 0;
}
