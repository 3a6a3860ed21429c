// SPDX-License-Identifier: Apache-2.0
#include "photo_file/photograph_reader.hpp"

#include <utility>

#include "photo_file/alpha_channel.hpp"
#include "photo_file/printable_text.hpp"

namespace plumo {

namespace {

// Every refusal ends here with the same message; the notice given before it carries the reason.
[[noreturn]] void unreadable() { throw RunFailure("cannot read input!"); }

std::string size_text(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace

PhotographFile PhotographFile::open(const std::string& path, std::uint64_t max_pixels, const NoticeSink& notice) {
  PhotographFile file;
  file.max_pixels_ = max_pixels;
  // The format and the declared size below come from these bytes, never from the path again.
  file.bytes_ = PhotographBytes::read(path, max_photograph_file_bytes);
  switch (file.bytes_.outcome()) {
    case PhotographBytes::Outcome::read: break;
    // unreadable() never returns, so this case does not fall into the next.
    case PhotographBytes::Outcome::unreadable: unreadable();
    case PhotographBytes::Outcome::too_large:
      notice("the file is too large for a photograph: " + std::to_string(file.bytes_.file_size()) +
             " bytes (the limit is " + std::to_string(max_photograph_file_bytes) + ")");
      unreadable();
  }
  // An empty file gives size 0: no signature matches and the format is unknown.
  file.format_ = photo_format_of(file.bytes_.data(), file.bytes_.size());
  if (!photo_format_is_read(file.format_)) {
    notice(std::string("not a photograph format plumo reads: ") +
           (file.format_ == PhotoFormat::unknown ? "no known signature" : photo_format_name(file.format_)));
    unreadable();
  }
  file.declared_ = declared_size_of(file.bytes_.data(), file.bytes_.size(), file.format_);
  // Only a size the header declares is checked here; the limit also goes to the decode in its
  // request. With 20000 x 20000 = 4·10^8 pixels against 2^28 = 268435456, the file is refused.
  if (file.declared_.known() && file.declared_.pixels() > max_pixels) {
    notice("the photograph is too large: " + size_text(file.declared_.width, file.declared_.height) +
           " (the limit is " + std::to_string(max_pixels) + ")");
    unreadable();
  }
  return file;
}

DecodedPhotograph PhotographFile::decode(bool with_alpha, const NoticeSink& notice) const {
  DecodeRequest request;
  // Alpha is asked for only when the shared bytes may hold it; the descriptor is the memory file
  // or, beside the limit, the photograph itself.
  request.with_alpha = with_alpha && file_may_hold_alpha(bytes_.shared_fd(), format_);
  request.max_pixels = max_pixels_;
  request.declared = declared_;
  DecodedPhotograph decoded = decode_in_own_process(bytes_, request);
  // The decoder's messages are escaped first, as they may carry text from the file.
  for (const std::string& message : decoded.messages) notice(printable_text(message));
  switch (decoded.outcome) {
    case DecodedPhotograph::Outcome::decoded: return decoded;
    case DecodedPhotograph::Outcome::undecodable: break;
    case DecodedPhotograph::Outcome::jpeg_ends_early:
      notice("the photograph is damaged: its JPEG data ends early");
      break;
    case DecodedPhotograph::Outcome::beyond_limits:
      notice("the photograph could not be decoded within its limits (" + decoded.why + ")");
      break;
  }
  // Every outcome but decoded reaches this point.
  unreadable();
}

}  // namespace plumo
