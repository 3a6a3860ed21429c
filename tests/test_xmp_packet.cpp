// SPDX-License-Identifier: Apache-2.0
// The XMP packet kept as it stands: its pixel size and orientation edited where they stand, its
// extension put back together from a JPEG's segments and joined to it.
#include <cstdint>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include "photo_file/metadata/xmp_packet.hpp"

namespace plumo {
namespace {

using namespace metadata_detail;

// Wraps a description in xmpmeta and RDF between the xpacket markers, then adds padding spaces and
// a newline before the end marker; with a padding of zero neither the spaces nor that newline are
// written, so an edit has nothing to absorb a change in length.
std::string packet(const std::string& description, size_t padding = 200) {
  return "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
         description + "</rdf:RDF></x:xmpmeta>\n" + std::string(padding, ' ') + (padding > 0 ? "\n" : "") +
         "<?xpacket end=\"w\"?>";
}

// The packet as the metadata library reads it: key to value; empty when it does not parse.
std::map<std::string, std::string> parsed(const std::string& text) {
  std::map<std::string, std::string> values;
  Exiv2::XmpData xmp;
  // A nonzero result from decode means the library refused the text, and the map is returned
  // empty; later tests rely on that to show a packet does not parse.
  if (Exiv2::XmpParser::decode(xmp, text) != 0) return values;
  // Keys come out as "Xmp.<prefix>.<name>", for example "Xmp.exif.PixelXDimension".
  for (const Exiv2::Xmpdatum& datum : xmp) values[datum.key()] = datum.toString();
  return values;
}

// Mixes double and single quotes and puts spaces around one '=', so the edit must find values
// however they are quoted. PixelXDimensionNote shares the start of a real property name and must
// be left as it is.
const char* const attributes =
    "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
    "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" exif:PixelXDimension=\"999\" exif:PixelYDimension = '4000' "
    "exif:PixelXDimensionNote=\"999\" tiff:Orientation=\"6\"/>";
// Binds the same namespaces to the prefixes e and t, so properties are matched by namespace and
// not by prefix. The spaces around " 999 " must survive the edit.
const char* const elements =
    "<rdf:Description rdf:about=\"\" xmlns:e=\"http://ns.adobe.com/exif/1.0/\" xmlns:t=\"http://ns.adobe.com/tiff/1.0/\">"
    "<e:PixelXDimension> 999 </e:PixelXDimension><t:ImageWidth>999</t:ImageWidth>"
    "<t:ImageLength>4000</t:ImageLength><t:Orientation>8</t:Orientation></rdf:Description>";

// Here 999 becomes 1000, one character longer, and 4000 becomes 30, two characters shorter. The
// packet is one character shorter overall, and the padding must regain it so the size stays the
// same.
TEST(XmpPixelSize, AttributesAndElementsAreSetWhereTheyStandInTheSameLength) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"attributes", packet(attributes),
       {{"Xmp.exif.PixelXDimension", "1000"}, {"Xmp.exif.PixelYDimension", "30"}, {"Xmp.tiff.Orientation", "6"}}},
      {"elements under other prefixes", packet(elements),
       {{"Xmp.exif.PixelXDimension", " 1000 "}, {"Xmp.tiff.ImageWidth", "1000"}, {"Xmp.tiff.ImageLength", "30"}}},
  };
  for (const Case& c : cases) {
    std::string after = c.before;
    EXPECT_TRUE(set_xmp_pixel_size(after, 1000, 30).empty()) << c.name;
    EXPECT_EQ(after.size(), c.before.size()) << c.name;  // the padding took up the change
    const auto values = parsed(after);
    for (const auto& expected : c.expected) EXPECT_EQ(values.at(expected.first), expected.second) << c.name;
    // Nothing else changed: the text matches once the numbers and the padding are put back.
    std::string back = after;
    // Setting the old numbers back must restore the exact text, padding included, which shows the
    // edit touched only the values.
    EXPECT_TRUE(set_xmp_pixel_size(back, 999, 4000).empty());
    EXPECT_EQ(back, c.before) << c.name;
  }
  // The attributes packet again, this time to check that the property with the similar name keeps
  // its value.
  std::string similar = packet(attributes);
  set_xmp_pixel_size(similar, 1000, 30);
  EXPECT_EQ(parsed(similar).at("Xmp.exif.PixelXDimensionNote"), "999");
}

// Without padding, 999 turning into 1000 adds one character, and 4000 stays as it is, so the
// packet grows by exactly one.
TEST(XmpPixelSize, WithoutPaddingThePacketGrows) {
  const std::string before = packet(attributes, 0);
  std::string after = before;
  EXPECT_TRUE(set_xmp_pixel_size(after, 1000, 4000).empty());
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(parsed(after).at("Xmp.exif.PixelXDimension"), "1000");
}

TEST(XmpPixelSize, AValueThatIsNoNumberIsNamedAndLeft) {
  const std::string before = packet(
      "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:PixelXDimension=\"wide\" "
      "exif:PixelYDimension=\"20\"/>");
  std::string after = before;
  // The property whose value is no number is returned by its local name. It is left unchanged,
  // while the other dimension is still set.
  EXPECT_EQ(set_xmp_pixel_size(after, 10, 30), std::vector<std::string>{"PixelXDimension"});
  EXPECT_EQ(parsed(after).at("Xmp.exif.PixelXDimension"), "wide");
  EXPECT_EQ(parsed(after).at("Xmp.exif.PixelYDimension"), "30");
}

TEST(XmpPixelSize, APacketTheLibraryCannotParseIsStillEdited) {
  // A property given twice: the library refuses the whole packet.
  const std::string before = packet(
      "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:PixelXDimension=\"20\">"
      "<exif:PixelXDimension>20</exif:PixelXDimension></rdf:Description>");
  // Confirms that the library refuses the packet, so the edit below must work on the text without
  // a parsed tree.
  ASSERT_TRUE(parsed(before).empty());
  std::string after = before;
  EXPECT_TRUE(set_xmp_pixel_size(after, 31, 1).empty());
  // No "20" may remain, and both the attribute form and the element form must now hold 31.
  EXPECT_EQ(after.find("\"20\""), std::string::npos);
  EXPECT_NE(after.find("\"31\""), std::string::npos);
  EXPECT_NE(after.find(">31<"), std::string::npos);
}

// A hostile packet repeats openings whose end lies at the packet's end: each read from an opening
// to that end would make its edit quadratic in the packet's size (many minutes for these 4 MB).
TEST(XmpPixelSize, RepeatedOpeningsWithOneDistantEndAreReadInOnePass) {
  // The opening single quote after xmlns:a is closed only by the quote appended after the loop, so
  // every repeated opening inside it looks ahead to the same distant end.
  std::string head = "<x:xmpmeta xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:a='";
  for (const char* repeated : {"<exif:PixelXDimension ", " exif:PixelXDimension='", "xmlns:b='x"}) {
    std::string text = head;
    while (text.size() < (4u << 20)) text += repeated;
    // Supplies that one end: the quote closes the open value, and a closing tag follows for the
    // element opening.
    text += "'></exif:PixelXDimension>";
    // The first two give a value that is no number, which is named; the third has no property.
    EXPECT_EQ(set_xmp_pixel_size(text, 1, 1).size(), repeated[0] == 'x' ? 0u : 1u) << repeated;
  }
}

TEST(XmpUpright, OrientationBecomesOne) {
  // Orientation 6 in the attributes packet and 8 in the elements packet must both end as 1.
  for (const char* description : {attributes, elements}) {
    std::string text = packet(description);
    EXPECT_TRUE(set_xmp_upright(text));
    EXPECT_EQ(parsed(text).at("Xmp.tiff.Orientation"), "1");
  }
}

// ------------------------------------------------------------------ extended XMP

const std::string guid = "0123456789ABCDEF0123456789ABCDEF";

std::string main_packet() {
  // The main packet points to its extension through HasExtendedXMP, which holds the GUID.
  // dc:format is there to show that the main packet's own properties survive a merge.
  return packet(
      "<rdf:Description rdf:about=\"\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmpNote:HasExtendedXMP=\"" + guid + "\" dc:format=\"image/jpeg\"/>");
}

// A whole xmpmeta with no xpacket markers, which is the text the parts carry between them.
std::string extension_packet() {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
         "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">"
         "<rdf:Description rdf:about=\"\" photoshop:History=\"a long history\"/></rdf:RDF></x:xmpmeta>";
}

// Builds a part as the 32-character id, then the whole length and this part's offset, each as four
// big-endian bytes, then the data. For example, a length of 300 gives the bytes 0, 0, 1, 44.
std::string part(const std::string& id, uint32_t whole, uint32_t offset, const std::string& data) {
  std::string payload = id;
  for (uint32_t value : {whole, offset}) {
    for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((value >> shift) & 0xff);
  }
  return payload + data;
}

TEST(ExtendedXmp, PartsComeTogetherInAnyOrderAndFaultsAreNamed) {
  const std::string whole = extension_packet();
  const uint32_t size = static_cast<uint32_t>(whole.size());
  // The whole is split at byte 100, so the second part starts where the first one ends.
  const std::string first = part(guid, size, 0, whole.substr(0, 100));
  const std::string second = part(guid, size, 100, whole.substr(100));
  // A part with another GUID must be skipped; its length of 7 never takes part in the checks.
  const std::string other = part("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 7, 0, "ignored");
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    const char* fault;  // empty when the whole comes back
  };
  // A part given twice is accepted. A second part starting at 50 overlaps the first one, which
  // covers bytes 0 to 99. 0x7fffffff bytes, about 2 GB, is over the 256 MB limit.
  const std::vector<Case> cases = {
      {"in order", {first, second}, ""},
      {"reversed, another GUID between", {second, other, first}, ""},
      {"a part twice", {first, first, second}, ""},
      {"a gap", {first}, "a part of it is missing"},
      {"from the middle", {second}, "a part of it is missing"},
      {"overlapping", {first, part(guid, size, 50, whole.substr(50))}, "its parts overlap"},
      {"lengths disagree", {first, part(guid, size + 1, 100, whole.substr(100))}, "its parts disagree on its length"},
      {"none with the GUID", {other}, "its segments are missing"},
      {"too large", {part(guid, 0x7fffffff, 0, "x")}, "over 256 MB"},
  };
  for (const Case& c : cases) {
    std::string fault;
    const std::string assembled = assemble_extended_xmp(c.parts, guid, fault);
    EXPECT_EQ(fault, c.fault) << c.name;
    // An empty fault string means the whole must come back; any fault must yield an empty result.
    EXPECT_EQ(assembled, *c.fault == 0 ? whole : std::string()) << c.name;
  }
}

TEST(ExtendedXmp, MergedIntoOnePacketWithoutThePointer) {
  // The GUID is read from the main packet's pointer.
  EXPECT_EQ(extended_xmp_guid(main_packet()), guid);
  const std::string merged = merged_extended_xmp(main_packet(), extension_packet());
  const auto values = parsed(merged);
  ASSERT_FALSE(values.empty()) << merged;
  EXPECT_EQ(values.at("Xmp.dc.format"), "image/jpeg");
  EXPECT_EQ(values.at("Xmp.photoshop.History"), "a long history");
  // The merge drops the pointer itself, so the merged packet no longer names an extension.
  EXPECT_EQ(values.count("Xmp.xmpNote.HasExtendedXMP"), 0u);
  EXPECT_TRUE(extended_xmp_guid(merged).empty());
  // An extension with no RDF to take properties from gives an empty merge.
  EXPECT_TRUE(merged_extended_xmp(main_packet(), "no RDF here").empty());
}

}  // namespace
}  // namespace plumo
