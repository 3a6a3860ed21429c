// SPDX-License-Identifier: Apache-2.0
#include "photo_file/metadata/xmp_packet.hpp"

#include <algorithm>
#include <cstdint>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

namespace {

// Namespace names matched exactly against the quoted text of xmlns declarations; the prefixes
// bound to them are read from each packet rather than assumed.
const char* const exif_schema = "http://ns.adobe.com/exif/1.0/";
const char* const tiff_schema = "http://ns.adobe.com/tiff/1.0/";
const char* const note_schema = "http://ns.adobe.com/xmp/note/";
const char* const rdf_schema = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// The four XML whitespace characters.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An ASCII subset of XML name characters; ':' is among them so that a qualified name reads as one.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

// The prefixes that the packet binds to `schema` anywhere (xmlns:P="schema").
std::vector<std::string> prefixes_of(const std::string& packet, const std::string& schema) {
  std::vector<std::string> prefixes;
  // Each search starts past what the last one read, so that a hostile packet costs one pass.
  for (size_t at = packet.find("xmlns:"); at != std::string::npos; at = packet.find("xmlns:", at)) {
    const size_t name = at + 6;
    size_t end = name;
    at = name;
    while (end < packet.size() && is_name_char(packet[end]) && packet[end] != ':') ++end;
    const std::string prefix = packet.substr(name, end - name);
    while (end < packet.size() && is_space(packet[end])) ++end;
    if (end >= packet.size() || packet[end] != '=') continue;
    ++end;
    while (end < packet.size() && is_space(packet[end])) ++end;
    if (end >= packet.size() || (packet[end] != '"' && packet[end] != '\'')) continue;
    const char quote = packet[end];
    const size_t close = packet.find(quote, end + 1);
    // A quote that is never closed ends the search.
    if (close == std::string::npos) break;
    // The quoted text must equal the schema in full; empty prefixes are skipped, and a prefix
    // bound twice is listed once.
    if (!prefix.empty() && packet.compare(end + 1, close - end - 1, schema) == 0 &&
        std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
      prefixes.push_back(prefix);
    }
    at = close + 1;
  }
  return prefixes;
}

// Where a property's value lies: as an attribute's text or as an element's content.
struct ValueSpan {
  // The value text alone: between the quotes, or between the start tag's '>' and the closing tag.
  size_t start = 0;
  size_t length = 0;
  size_t whole_start = 0;  // the attribute with its leading space, or the whole element
  size_t whole_length = 0;
};

// Every occurrence of the property `name` (prefix:local), attribute or element.
std::vector<ValueSpan> spans_of(const std::string& packet, const std::string& name) {
  std::vector<ValueSpan> spans;
  const std::string closing = "</" + name + ">";
  // The last '>' and closing tag found: a later search from before them finds them again, so
  // they are searched for once each however many openings a hostile packet repeats.
  size_t next_angle = 0;
  size_t next_closing = 0;
  bool angle_known = false;
  bool closing_known = false;
  size_t from = 0;
  for (size_t at = packet.find(name); at != std::string::npos; at = packet.find(name, from)) {
    const size_t after = at + name.size();
    from = after;
    if (after >= packet.size()) break;
    // A match at the packet's very start has no character before it and so is neither form.
    if (at == 0) continue;
    const char before = packet[at - 1];
    // The element form needs '<' before the name and '>' or whitespace after it, and the attribute
    // form whitespace before it and '=' (with optional spaces) after it, so a longer name that
    // begins with `name` is passed over.
    if (before == '<') {
      // <name ...>value</name>
      if (!angle_known || next_angle < after) {
        next_angle = packet.find('>', after);
        angle_known = true;
      }
      const size_t open_end = next_angle;
      // With no '>' after this point, no later element can be complete.
      if (open_end == std::string::npos) break;
      if (packet[after] != '>' && !is_space(packet[after])) continue;
      if (packet[open_end - 1] == '/') continue;  // an empty element holds no number
      if (!closing_known || next_closing < open_end + 1) {
        next_closing = packet.find(closing, open_end + 1);
        closing_known = true;
      }
      const size_t close = next_closing;
      if (close == std::string::npos) break;
      // For `<exif:PixelXDimension>4000</exif:PixelXDimension>` the value is "4000" and the whole
      // runs from '<' to the end of the closing tag; the search resumes past that tag, so nothing
      // inside it is matched again.
      spans.push_back(ValueSpan{open_end + 1, close - open_end - 1, at - 1, close + closing.size() - (at - 1)});
      from = close + closing.size();
    } else if (is_space(before)) {
      // name="value"
      size_t equals = after;
      while (equals < packet.size() && is_space(packet[equals])) ++equals;
      if (equals >= packet.size() || packet[equals] != '=') continue;
      size_t quote = equals + 1;
      while (quote < packet.size() && is_space(packet[quote])) ++quote;
      if (quote >= packet.size() || (packet[quote] != '"' && packet[quote] != '\'')) continue;
      const size_t close = packet.find(packet[quote], quote + 1);
      if (close == std::string::npos) break;
      // The whole of an attribute takes in the whitespace before it, so that `
      // tiff:Orientation="6"` is removed as one piece and leaves no stray space.
      size_t lead = at;
      while (lead > 0 && is_space(packet[lead - 1])) --lead;
      spans.push_back(ValueSpan{quote + 1, close - quote - 1, lead, close + 1 - lead});
      from = close + 1;
    }
  }
  return spans;
}

// The digits of a value that is a plain unsigned number with optional spaces around it.
bool number_digits(const std::string& packet, const ValueSpan& span, size_t& start, size_t& length) {
  // Whitespace is trimmed from both ends; what remains must be one or more ASCII digits, so a
  // sign, a fraction or an empty value fails. "  6 " gives the single digit '6'.
  size_t begin = span.start;
  size_t end = span.start + span.length;
  while (begin < end && is_space(packet[begin])) ++begin;
  while (end > begin && is_space(packet[end - 1])) --end;
  if (begin == end) return false;
  for (size_t i = begin; i < end; ++i) {
    if (packet[i] < '0' || packet[i] > '9') return false;
  }
  start = begin;
  length = end - begin;
  return true;
}

// A span of the packet to be replaced by `text`; offsets refer to the packet before any edit.
struct Replacement {
  size_t start;
  size_t length;
  std::string text;
};

// Applies the replacements (which do not overlap) from the last, and lets the padding before
// the packet's trailer take up the change in length where it has room.
void apply(std::string& packet, std::vector<Replacement> replacements) {
  if (replacements.empty()) return;
  // The net change in length of all edits; negative when they shorten the packet.
  long long growth = 0;
  for (const Replacement& r : replacements) growth += static_cast<long long>(r.text.size()) - static_cast<long long>(r.length);
  const size_t trailer = packet.rfind("<?xpacket end=");
  if (growth != 0 && trailer != std::string::npos) {
    // `padding` is where the whitespace run before the trailer begins, and `room` is its length.
    size_t padding = trailer;
    while (padding > 0 && is_space(packet[padding - 1])) --padding;
    const size_t room = trailer - padding;
    bool after_edits = true;
    // Only when every edit lies before the padding does resizing the padding leave the edits'
    // offsets valid.
    for (const Replacement& r : replacements) after_edits = after_edits && r.start + r.length <= padding;
    // The padding's last character (a newline, as a rule) stays next to the trailer, and
    // spaces come and go before it: an edit and its reverse give back the same packet.
    if (after_edits && growth > 0 && room > static_cast<size_t>(growth)) {
      // With room 100 and growth 2, the two characters just before the padding's last one go and
      // the packet keeps its length; room must exceed growth so that the last character survives.
      // Without a trailer, or with too little room, the packet changes length instead.
      packet.erase(trailer - 1 - static_cast<size_t>(growth), static_cast<size_t>(growth));
    } else if (after_edits && growth < 0 && room > 0) {
      // A shrink is made up with as many spaces, put just before the padding's last character.
      packet.insert(trailer - 1, static_cast<size_t>(-growth), ' ');
    }
  }
  // Applied from the highest offset down, so that each edit leaves the offsets of those before it
  // valid.
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.start > b.start; });
  for (const Replacement& r : replacements) packet.replace(r.start, r.length, r.text);
}

// Sets each occurrence of the named properties to its number; names those it could not set.
std::vector<std::string> set_numbers(std::string& packet, const char* schema,
                                     const std::vector<std::pair<const char*, unsigned>>& properties) {
  // All spans are read from the unedited packet and the edits are applied together at the end,
  // since an edit made at once would shift the offsets of later spans.
  std::vector<std::string> not_set;
  std::vector<Replacement> replacements;
  for (const std::string& prefix : prefixes_of(packet, schema)) {
    for (const auto& property : properties) {
      for (const ValueSpan& span : spans_of(packet, prefix + ":" + property.first)) {
        size_t start = 0;
        size_t length = 0;
        if (!number_digits(packet, span, start, length)) {
          // A property whose value is not a plain number is named once however often it occurs;
          // one that does not occur at all is not named.
          if (std::find(not_set.begin(), not_set.end(), property.first) == not_set.end()) {
            not_set.push_back(property.first);
          }
          continue;
        }
        const std::string text = std::to_string(property.second);
        // A value that already reads as the number is left alone, so setting the same numbers
        // again changes nothing.
        if (packet.compare(start, length, text) != 0) replacements.push_back(Replacement{start, length, text});
      }
    }
  }
  apply(packet, replacements);
  return not_set;
}

// The start tag of the first element called `name` (prefix:local): from '<' to '>'.
bool start_tag(const std::string& packet, const std::string& name, size_t& start, size_t& end) {
  // The name must be followed by '>' or whitespace, so `<rdf:RDFx` does not count; `end` is one
  // past the tag's '>'.
  for (size_t at = packet.find("<" + name); at != std::string::npos; at = packet.find("<" + name, at + 1)) {
    const size_t after = at + 1 + name.size();
    if (after < packet.size() && (packet[after] == '>' || is_space(packet[after]))) {
      const size_t close = packet.find('>', after);
      if (close == std::string::npos) return false;
      start = at;
      end = close + 1;
      return true;
    }
  }
  return false;
}

std::string rdf_prefix(const std::string& packet) {
  // The first prefix bound to the RDF namespace, or "rdf" when the packet binds none.
  const std::vector<std::string> prefixes = prefixes_of(packet, rdf_schema);
  return prefixes.empty() ? "rdf" : prefixes.front();
}

// The namespace declarations (xmlns:P="...") within [start, end).
std::vector<std::pair<std::string, std::string>> declarations(const std::string& packet, size_t start, size_t end) {
  // Pairs of prefix and whole declaration text, quotes included; the search runs in a copy of the
  // range, so nothing at or beyond `end` is read.
  std::vector<std::pair<std::string, std::string>> found;
  const std::string part = packet.substr(start, end - start);
  for (size_t at = part.find("xmlns:"); at != std::string::npos; ) {
    size_t name_end = at + 6;
    while (name_end < part.size() && is_name_char(part[name_end])) ++name_end;
    size_t quote = part.find_first_of("\"'", name_end);
    if (quote == std::string::npos) break;
    const size_t close = part.find(part[quote], quote + 1);
    if (close == std::string::npos) break;
    found.emplace_back(part.substr(at + 6, name_end - at - 6), part.substr(at, close + 1 - at));
    at = part.find("xmlns:", close + 1);
  }
  return found;
}

}  // namespace

std::vector<std::string> set_xmp_pixel_size(std::string& packet, unsigned width, unsigned height) {
  // Names from both schemas are gathered into one list, the EXIF ones first.
  std::vector<std::string> not_set =
      set_numbers(packet, exif_schema, {{"PixelXDimension", width}, {"PixelYDimension", height}});
  for (const std::string& name : set_numbers(packet, tiff_schema, {{"ImageWidth", width}, {"ImageLength", height}})) {
    not_set.push_back(name);
  }
  return not_set;
}

// True also when the packet holds no Orientation at all.
bool set_xmp_upright(std::string& packet) { return set_numbers(packet, tiff_schema, {{"Orientation", 1}}).empty(); }

std::string extended_xmp_guid(const std::string& packet) {
  for (const std::string& prefix : prefixes_of(packet, note_schema)) {
    for (const ValueSpan& span : spans_of(packet, prefix + ":HasExtendedXMP")) {
      // Whitespace is stripped and only a 32-character value is taken; the first such, in prefix
      // order, is returned.
      std::string guid = packet.substr(span.start, span.length);
      guid.erase(std::remove_if(guid.begin(), guid.end(), is_space), guid.end());
      if (guid.size() == 32) return guid;
    }
  }
  return std::string();
}

std::string assemble_extended_xmp(const std::vector<std::string>& segment_payloads, const std::string& guid,
                                  std::string& fault) {
  struct Part {
    uint32_t offset;
    const std::string* payload;
  };
  std::vector<Part> parts;
  // Every part repeats the whole length; the first fixes it, and any other value is a fault.
  uint32_t whole = 0;
  bool whole_known = false;
  for (const std::string& payload : segment_payloads) {
    // A payload needs 40 bytes of header (32 of GUID, 4 of length, 4 of offset); a shorter one or
    // one with another GUID is passed over.
    if (payload.size() < 40 || payload.compare(0, 32, guid) != 0) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    const uint32_t length = read_be32(p + 32);
    if (whole_known && length != whole) {
      fault = "its parts disagree on its length";
      return std::string();
    }
    whole = length;
    whole_known = true;
    parts.push_back(Part{read_be32(p + 36), &payload});
  }
  if (parts.empty()) {
    fault = "its segments are missing";
    return std::string();
  }
  // The length is checked against most_kept_bytes before any memory is reserved for it.
  if (whole > most_kept_bytes) {
    fault = "over 256 MB";
    return std::string();
  }
  // Stable, so that parts with the same offset keep their segment order.
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.offset < b.offset; });
  std::string assembled;
  assembled.reserve(whole);
  for (const Part& part : parts) {
    const size_t data = part.payload->size() - 40;
    // A part lying wholly within what is already assembled and matching it byte for byte is a
    // repeat and is skipped; any other part must start exactly where the text ends and fit within
    // the whole.
    if (part.offset < assembled.size() && part.offset + data <= assembled.size() &&
        assembled.compare(part.offset, data, *part.payload, 40, data) == 0) {
      continue;  // the same part written twice
    }
    if (part.offset != assembled.size() || data > whole - assembled.size()) {
      // With a whole of 100 and parts at 0 (60 bytes) and 70, the second starts past the end, so a
      // part is missing; one at 50 with other bytes overlaps.
      fault = part.offset > assembled.size() ? "a part of it is missing" : "its parts overlap";
      return std::string();
    }
    assembled.append(*part.payload, 40, data);
  }
  // Parts that all join but stop short of the whole length also leave a gap.
  if (assembled.size() != whole) {
    fault = "a part of it is missing";
    return std::string();
  }
  return assembled;
}

std::string merged_extended_xmp(const std::string& main, const std::string& extension) {
  // Each packet's own prefix for RDF is used, as the two may bind it differently.
  const std::string main_rdf = rdf_prefix(main) + ":RDF";
  const std::string extension_rdf = rdf_prefix(extension) + ":RDF";
  size_t main_open = 0;
  size_t main_open_end = 0;
  size_t extension_open = 0;
  size_t extension_open_end = 0;
  if (!start_tag(main, main_rdf, main_open, main_open_end) ||
      !start_tag(extension, extension_rdf, extension_open, extension_open_end)) {
    return std::string();
  }
  // The last closing tag, so that the extension goes after everything the main packet's RDF holds.
  const size_t main_close = main.rfind("</" + main_rdf + ">");
  const size_t extension_close = extension.rfind("</" + extension_rdf + ">");
  if (main_close == std::string::npos || main_close < main_open_end || extension_close == std::string::npos ||
      extension_close < extension_open_end) {
    return std::string();
  }
  std::string merged = main;
  // The extension's content between its RDF tags goes just before the main closing tag; it is
  // inserted first because it lies past the start tag and so leaves main_open_end in place for the
  // next insertion.
  merged.insert(main_close, extension, extension_open_end, extension_close - extension_open_end);
  // Declarations that the extension makes above its descriptions, which the main packet lacks.
  std::string added;
  // Declarations are compared by prefix alone: a prefix the main packet already declares, up to
  // the end of its RDF start tag, keeps the main packet's binding, and the rest are added inside
  // that start tag, just before its '>'.
  const auto main_declared = declarations(main, 0, main_open_end);
  for (const auto& declaration : declarations(extension, 0, extension_open_end)) {
    const bool known = std::any_of(main_declared.begin(), main_declared.end(),
                                   [&](const auto& d) { return d.first == declaration.first; });
    if (!known) added += " " + declaration.second;
  }
  merged.insert(main_open_end - 1, added);
  // The pointer to the extension goes: the packet now holds it.
  std::vector<Replacement> removals;
  // Every HasExtendedXMP in the merged text goes, attribute or element, the extension's own too if
  // it has one, removed from the last so that earlier spans stay valid.
  for (const std::string& prefix : prefixes_of(merged, note_schema)) {
    for (const ValueSpan& span : spans_of(merged, prefix + ":HasExtendedXMP")) {
      removals.push_back(Replacement{span.whole_start, span.whole_length, ""});
    }
  }
  std::sort(removals.begin(), removals.end(), [](const Replacement& a, const Replacement& b) { return a.start > b.start; });
  for (const Replacement& r : removals) merged.erase(r.start, r.length);
  return merged;
}

}  // namespace metadata_detail
}  // namespace plumo
