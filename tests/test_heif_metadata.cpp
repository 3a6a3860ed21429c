// SPDX-License-Identifier: Apache-2.0
// A HEIF photograph's EXIF, XMP and ICC profile, which only its decoder reads, carried onto
// every output that holds them; the orientation its container applied said as upright.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "photo_file/metadata/exif_payload.hpp"
#include "photo_file/metadata/jpeg_segments.hpp"
#include "photo_file/metadata/metadata_blocks.hpp"
#include "photo_file/metadata/photo_metadata.hpp"
#include "photo_file/metadata/png_chunks.hpp"
#include "photo_file/metadata/webp_chunks.hpp"
#include "photo_file/photo_format.hpp"
#include "photo_file/photograph_reader.hpp"
#include "codec_fixtures.hpp"
#include "test_support.hpp"

namespace {

using plumo::metadata_detail::Bytes;
using plumo::metadata_detail::SortedInput;

void put16(std::string& out, size_t at, uint32_t value) {
  out[at] = static_cast<char>(value & 0xff);
  out[at + 1] = static_cast<char>(value >> 8);
}

void put32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

void entry(std::string& out, size_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  put16(out, at, tag);
  put16(out, at + 2, type);
  put32(out, at + 4, count);
  if (type == 3 && count == 1) {
    put16(out, at + 8, value);
  } else {
    put32(out, at + 8, value);
  }
}

// Opaque bytes that only the camera's maker reads, with zeros, high bytes and what looks like
// offsets into the payload.
const std::string maker_note("Apple iOS\0\0\x01MM\0*\0\0\0\x08\xff\xfe\x01\x7f\x80\x00\xc3\xa9 sealed \x9d\x01", 38);

// A phone's little-endian TIFF structure: make, Orientation 6, the EXIF directory with a
// pixel size of 4000 x 3000 and the maker note.
std::string phone_exif() {
  std::string out(122, '\0');
  out.replace(0, 4, std::string("II*\0", 4));
  put32(out, 4, 8);
  put16(out, 8, 3);
  entry(out, 10, 0x010f, 2, 4, 0);  // Make, "Acm" inline
  out.replace(18, 4, std::string("Acm\0", 4));
  entry(out, 22, 0x0112, 3, 1, 6);  // Orientation
  entry(out, 34, 0x8769, 4, 1, 50);
  put32(out, 46, 0);
  put16(out, 50, 3);
  entry(out, 52, 0xa002, 4, 1, 4000);
  entry(out, 64, 0xa003, 4, 1, 3000);
  entry(out, 76, 0x927c, 7, static_cast<uint32_t>(maker_note.size()), 122);
  put32(out, 88, 0);
  return out + maker_note;
}

std::string xmp_packet(const char* orientation) {
  return std::string("<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                     "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                     "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                     "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                     "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"") +
         orientation +
         "\"><dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour at dawn</rdf:li></rdf:Alt></dc:title>"
         "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

struct HeifRelease {
  void operator()(heif_context* c) const { heif_context_free(c); }
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
  void operator()(heif_image* i) const { heif_image_release(i); }
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
  void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};

// A 48 x 32 photograph stored in `compression` with a turn of 90 degrees clockwise in its
// container (so decoded 32 x 48), carrying the blocks given.
bool encode_heif(const std::string& path, heif_compression_format compression, const std::string& exif,
                 const std::string& xmp, const std::string& icc) {
  if (!heif_have_encoder_for_format(compression)) return false;
  std::unique_ptr<heif_context, HeifRelease> context(heif_context_alloc());
  heif_encoder* raw_encoder = nullptr;
  if (heif_context_get_encoder_for_format(context.get(), compression, &raw_encoder).code != heif_error_Ok) return false;
  std::unique_ptr<heif_encoder, HeifRelease> encoder(raw_encoder);
  heif_encoder_set_lossy_quality(encoder.get(), 90);
  heif_image* raw_image = nullptr;
  if (heif_image_create(48, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw_image).code != heif_error_Ok) {
    return false;
  }
  std::unique_ptr<heif_image, HeifRelease> image(raw_image);
  heif_image_add_plane(image.get(), heif_channel_interleaved, 48, 32, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 48; ++x) {
      uint8_t* pixel = plane + y * stride + 3 * x;
      pixel[0] = static_cast<uint8_t>(x * 5);
      pixel[1] = static_cast<uint8_t>(y * 7);
      pixel[2] = static_cast<uint8_t>((x * y) & 0xff);
    }
  }
  if (!icc.empty()) heif_image_set_raw_color_profile(image.get(), "prof", icc.data(), icc.size());
  std::unique_ptr<heif_encoding_options, HeifRelease> options(heif_encoding_options_alloc());
  options->image_orientation = heif_orientation_rotate_90_cw;
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &raw_handle).code !=
      heif_error_Ok) {
    return false;
  }
  std::unique_ptr<heif_image_handle, HeifRelease> handle(raw_handle);
  if (!exif.empty()) heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(), static_cast<int>(exif.size()));
  if (!xmp.empty()) heif_context_add_XMP_metadata(context.get(), handle.get(), xmp.data(), static_cast<int>(xmp.size()));
  if (heif_context_write_to_file(context.get(), path.c_str()).code != heif_error_Ok) return false;
  return true;
}

// As encode_heif, made in a child of its own: the encoders keep allocations until the process
// ends, which the leak checker would blame on the test. The path, or empty when it failed.
std::string heif_photograph(const std::string& path, heif_compression_format compression, const std::string& exif,
                            const std::string& xmp, const std::string& icc) {
  const pid_t child = ::fork();
  if (child < 0) return "";
  if (child == 0) ::_exit(encode_heif(path, compression, exif, xmp, icc) ? 0 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return path;
}

// The EXIF as it stands in the output: its TIFF structure, byte for byte.
std::string output_exif(const std::string& path) {
  const std::string file = plumo_test::read_file(path);
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  SortedInput sorted;
  switch (plumo::photo_format_of(data, file.size())) {
    case plumo::PhotoFormat::jpeg: plumo::metadata_detail::sort_jpeg(data, file.size(), sorted); break;
    case plumo::PhotoFormat::png: plumo::metadata_detail::sort_png(data, file.size(), sorted); break;
    case plumo::PhotoFormat::webp: return plumo::metadata_detail::webp_exif_payload(data, file.size());
    default: return "";
  }
  return std::string(sorted.exif_payload.begin(), sorted.exif_payload.end());
}

struct Carried {
  std::string xmp;
  std::string icc;
  Exiv2::ExifData exif;
};

Carried read_back(const std::string& path) {
  Carried carried;
  auto image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  carried.xmp = image->xmpPacket();
  if (image->iccProfileDefined()) {
    carried.icc.assign(reinterpret_cast<const char*>(image->iccProfile()->pData_),
                       static_cast<size_t>(image->iccProfile()->size_));
  }
  carried.exif = image->exifData();
  return carried;
}

std::string exif_text(const Exiv2::ExifData& exif, const char* key) {
  const auto datum = exif.findKey(Exiv2::ExifKey(key));
  return datum == exif.end() ? "(none)" : datum->toString();
}

struct OutputCase {
  const char* output;
  bool exif_as_bytes;  // the EXIF payload goes as it stands (else: as a TIFF's own fields)
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.output; }

class HeifMetadata : public ::testing::TestWithParam<std::pair<heif_compression_format, OutputCase>> {};

// Every block comes back as the phone wrote it, but for the fields that follow the output: its
// pixel size and its orientation, which the decoder already applied.
TEST_P(HeifMetadata, EveryBlockReachesTheOutputWithTheOrientationUpright) {
  const OutputCase& c = GetParam().second;
  plumo_test::TempDir dir;
  const std::string input = heif_photograph(dir.file("phone.heic"), GetParam().first, phone_exif(),
                                            xmp_packet("6"), plumo_test::display_profile());
  if (!heif_have_encoder_for_format(GetParam().first)) GTEST_SKIP() << "no libheif encoder for this format";
  ASSERT_FALSE(input.empty());
  const plumo_test::RunResult run = plumo_test::run_plumo({"-s", "-i", "phone.heic", "-o", c.output}, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const cv::Mat written = cv::imread(dir.file(c.output), cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
  ASSERT_EQ(written.size(), cv::Size(32, 48));

  const Carried carried = read_back(dir.file(c.output));
  // The packet as it stands (stored unpacked by every output), but for its orientation.
  const std::string file = plumo_test::read_file(dir.file(c.output));
  EXPECT_NE(file.find(xmp_packet("1")), std::string::npos) << carried.xmp;
  EXPECT_EQ(carried.icc, plumo_test::display_profile());
  EXPECT_EQ(exif_text(carried.exif, "Exif.Image.Orientation"), "1");
  EXPECT_EQ(exif_text(carried.exif, "Exif.Image.Make"), "Acm");
  const auto note = carried.exif.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote"));
  ASSERT_NE(note, carried.exif.end());
  std::string note_bytes(static_cast<size_t>(note->size()), '\0');
  note->copy(reinterpret_cast<Exiv2::byte*>(&note_bytes[0]), Exiv2::littleEndian);
  EXPECT_EQ(note_bytes, maker_note);
  if (c.exif_as_bytes) {
    std::string expected = phone_exif();
    ASSERT_TRUE(plumo::metadata_detail::set_exif_pixel_size(expected, 32, 48).empty());
    ASSERT_TRUE(plumo::metadata_detail::set_exif_upright(expected));
    EXPECT_EQ(output_exif(dir.file(c.output)), expected);
  }
}

const OutputCase output_cases[] = {{"out.jpg", true}, {"out.png", true}, {"out.webp", true}, {"out.tif", false}};

INSTANTIATE_TEST_SUITE_P(
    Outputs, HeifMetadata,
    ::testing::Values(std::make_pair(heif_compression_HEVC, output_cases[0]),
                      std::make_pair(heif_compression_HEVC, output_cases[1]),
                      std::make_pair(heif_compression_HEVC, output_cases[2]),
                      std::make_pair(heif_compression_HEVC, output_cases[3]),
                      std::make_pair(heif_compression_AV1, output_cases[0])),
    [](const ::testing::TestParamInfo<std::pair<heif_compression_format, OutputCase>>& info) {
      std::string name = std::string(info.param.first == heif_compression_AV1 ? "avif_to_" : "heic_to_") +
                         (info.param.second.output + 4);
      return name;
    });

// A HEIF file without any block gives an output without any, and says nothing.
TEST(HeifMetadataNone, GivesAnOutputWithoutBlocks) {
  plumo_test::TempDir dir;
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) GTEST_SKIP() << "no HEVC encoder";
  ASSERT_FALSE(heif_photograph(dir.file("plain.heic"), heif_compression_HEVC, "", "", "").empty());
  const plumo_test::RunResult run = plumo_test::run_plumo({"-s", "-i", "plain.heic", "-o", "out.jpg"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(output_exif(dir.file("out.jpg")), "");
  EXPECT_EQ(read_back(dir.file("out.jpg")).xmp, "");
}

struct HandBack {
  const char* name;
  bool streamed;         // under a file-size limit below the result's size: through a pipe
  size_t xmp_padding;    // bytes of padding in the packet: past 1 MiB, room the result makes for it
};

void PrintTo(const HandBack& c, std::ostream* os) { *os << c.name; }

class HeifMetadataFromTheDecoder : public ::testing::TestWithParam<HandBack> {};

// The decoder hands the blocks back through its memory file, or through a pipe where a
// file-size limit forbids the file: the EXIF from its TIFF header on (libheif's offset before
// it taken off), the packet and the profile as stored.
TEST_P(HeifMetadataFromTheDecoder, ComeBackAsStoredOrFlagged) {
  const HandBack& c = GetParam();
  plumo_test::TempDir dir;
  std::string xmp = xmp_packet("6");
  xmp.insert(xmp.size() - 19, std::string(c.xmp_padding, ' '));
  const std::string input = heif_photograph(dir.file("phone.heic"), heif_compression_HEVC, phone_exif(), xmp,
                                            plumo_test::display_profile());
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) GTEST_SKIP() << "no HEVC encoder";
  ASSERT_FALSE(input.empty());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (c.streamed) {
      // Above the photograph's file (which the run holds in a memory file too), below the result's.
      const rlimit limit = {262144, 262144};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(96);
    }
    const plumo::PhotographFile file = plumo::PhotographFile::open(input, 4096, [](const std::string&) {});
    const plumo::DecodedPhotograph decoded = file.decode(false, [](const std::string&) {});
    const plumo::EmbeddedMetadata& blocks = decoded.metadata;
    if (decoded.colour.size() != cv::Size(32, 48)) ::_exit(2);
    if (std::string(blocks.exif.begin(), blocks.exif.end()) != phone_exif()) ::_exit(3);
    if (std::string(blocks.xmp.begin(), blocks.xmp.end()) != xmp) ::_exit(4);
    if (std::string(blocks.icc.begin(), blocks.icc.end()) != plumo_test::display_profile()) ::_exit(5);
    ::_exit(decoded.metadata_left_out ? 6 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 size, 3 EXIF, 4 XMP, 5 profile, 6 left out";
}

INSTANTIATE_TEST_SUITE_P(Ways, HeifMetadataFromTheDecoder,
                         ::testing::Values(HandBack{"memory_file", false, 0},
                                           HandBack{"pipe", true, 0},
                                           HandBack{"memory_file_packet_over_a_megabyte", false, 2000000}),
                         [](const ::testing::TestParamInfo<HandBack>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the blocks as handed over

struct EmbeddedCase {
  const char* name;
  std::string exif, xmp, icc, left_out;
  const char* not_copied;           // the read's reason line
  const char* copied_as_it_stands;  // the write's second reason line, onto a PNG
};

void PrintTo(const EmbeddedCase& c, std::ostream* os) { *os << c.name; }

class EmbeddedBlocks : public ::testing::TestWithParam<EmbeddedCase> {};

TEST_P(EmbeddedBlocks, AreCheckedAsAFilesBlocksAre) {
  const EmbeddedCase& c = GetParam();
  const plumo::PhotoMetadata metadata = plumo::PhotoMetadata::from_embedded(c.exif, c.xmp, c.icc, c.left_out);
  EXPECT_EQ(metadata.problem(), c.not_copied);
  // Orientation 6 in the EXIF and XMP: the pixels are upright already.
  EXPECT_EQ(metadata.displayed_orientation(plumo::PhotoFormat::jpeg), 1);
  std::vector<unsigned char> png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(48, 32, CV_8UC3, cv::Scalar(10, 20, 30)), png));
  const plumo::MetadataReport report = metadata.apply_to(png, cv::Size(32, 48));
  EXPECT_EQ(report.not_copied, c.not_copied);
  EXPECT_EQ(report.copied_as_it_stands, c.copied_as_it_stands);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmbeddedBlocks,
    ::testing::Values(
        EmbeddedCase{"whole", phone_exif(), xmp_packet("6"), plumo_test::display_profile(), "", "", ""},
        // Some writers point the offset at "Exif\0\0" rather than at the TIFF header.
        EmbeddedCase{"exif_with_jpeg_prefix", std::string("Exif\0\0", 6) + phone_exif(), "", "", "", "", ""},
        EmbeddedCase{"profile_that_is_none", "", "", std::string(200, 'p'), "", "ICC profile (not a valid profile)",
                     ""},
        EmbeddedCase{"exif_that_does_not_parse", std::string("II*\0\xff\xff\xff\x7f", 8), "", "", "", "",
                     "EXIF (this does not look like a TIFF image)"},
        EmbeddedCase{"left_out_by_the_decoder", "", "", "", "the HEIF file's metadata blocks are too large to carry",
                     "the HEIF file's metadata blocks are too large to carry", ""}),
    [](const ::testing::TestParamInfo<EmbeddedCase>& info) { return std::string(info.param.name); });

// The same EXIF read from a JPEG's file is shown turned: the upright view is the HEIF's alone.
TEST(EmbeddedBlocksOrientation, OfAJpegsOwnExifIsKept) {
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(32, 48, CV_8UC3, cv::Scalar(10, 20, 30)), jpeg));
  const std::string exif = "Exif" + std::string(2, '\0') + phone_exif();
  const std::string segment = std::string("\xff\xe1", 2) + static_cast<char>((exif.size() + 2) >> 8) +
                              static_cast<char>((exif.size() + 2) & 0xff) + exif;
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  EXPECT_EQ(plumo::PhotoMetadata::read(jpeg.data(), jpeg.size()).displayed_orientation(plumo::PhotoFormat::jpeg), 6);
}

}  // namespace
