/*
 * Turns an output stream that may hold anything into text a terminal shows but does not act on,
 * piece by piece. feed joins bytes left from the previous piece with the new one, passes printable
 * ASCII, tab, line feed and well-formed UTF-8, and escapes the rest. A character still incomplete
 * at the end is kept in pending_ for the next feed, and finish escapes whatever is left byte by
 * byte, so it belongs after the last feed.
 */
#include "visible_controls.hpp"

namespace qvn::cli {
namespace {

// Writes the low byte as two lowercase hex digits after the prefix: 0x1b with "\\x" gives \x1b.
void append_hex(std::string& out, const char* prefix, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  out += kDigits[(value >> 4) & 0xf];
  out += kDigits[value & 0xf];
}

// The length of the UTF-8 character `lead` begins and the range its second byte must lie in
// (which rules out overlong forms, surrogates and values past U+10FFFF); 0 for a byte that
// begins none.
int sequence_length(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) {
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
    return 4;
  }
  return 0;
}

}  // namespace

std::string VisibleControls::feed(std::string_view bytes) {
  // The leftover goes first, so a character split across two reads is rejoined with its
  // continuation bytes.
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(bytes);
  std::string out;
  out.reserve(data.size());
  std::size_t i = 0;
  while (i < data.size()) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte < 0x80) {
      if (byte == '\t' || byte == '\n' || (byte >= 0x20 && byte != 0x7f)) {
        out += static_cast<char>(byte);
      } else {
        append_hex(out, "\\x", byte);
      }
      ++i;
      continue;
    }
    unsigned char low, high;
    const int length = sequence_length(byte, low, high);
    int have = 1;
    bool valid = length > 0;
    // The scan stops at the end of the data, so a sequence that is valid so far but shorter than
    // its length was cut, not malformed.
    while (valid && have < length && i + have < data.size()) {
      const auto next = static_cast<unsigned char>(data[i + have]);
      valid = have == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
      if (valid) ++have;
    }
    if (valid && have < length) {  // cut at the end of this piece
      pending_ = data.substr(i);
      break;
    }
    // Only the lead byte is escaped and scanning resumes right after it: for c3 41 the output is
    // \xc3 and then A.
    if (!valid) {
      append_hex(out, "\\x", byte);
      ++i;
      continue;
    }
    if (byte == 0xc2 && static_cast<unsigned char>(data[i + 1]) <= 0x9f) {
      append_hex(out, "\\u00", static_cast<unsigned char>(data[i + 1]));
    } else {
      out.append(data, i, static_cast<std::size_t>(length));
    }
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::string VisibleControls::finish() {
  std::string out;
  for (char c : pending_) append_hex(out, "\\x", static_cast<unsigned char>(c));
  pending_.clear();
  return out;
}

}  // namespace qvn::cli
