#include "text_input.hpp"

#include <unicode/uchar.h>

#include "qvnimbrel/base/text.hpp"

namespace qvn::classify::detail {
namespace {

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (unsigned char b : text) any |= b;
  return any < 0x80;
}

}  // namespace

std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (is_ascii(text) || text::is_valid_utf8(text)) return text;
  storage = text::utf8_lossy(text);
  return storage;
}

std::string_view lower_case(std::string_view valid, std::string& storage) {
  if (is_ascii(valid)) {
    storage.resize(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(valid[i]);
      storage[i] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    }
  } else {
    storage = text::to_lower(valid);
  }
  return storage;
}

bool is_white_space_non_ascii(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

}  // namespace qvn::classify::detail
