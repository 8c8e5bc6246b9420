/*
 * Checks applied to the Engine's connection settings: header values, the endpoint's URL and
 * scheme, and trailing slashes on a base URL.
 */
#include "qvnimbrel/guard/http_check.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace qvn::guard {

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Rejects control bytes other than tab, and DEL; bytes of 0x80 and above pass, so UTF-8 text
    // is accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_valid_engine_url(std::string_view url) {
  // An embedded NUL would cut the text short at c_str(), hiding whatever follows it from libcurl's
  // parser, so such a URL is refused first.
  if (url.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return false;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string s(scheme);
  curl_free(scheme);
  // Any other scheme that libcurl parses, such as ftp, is refused.
  return s == "http" || s == "https";
}

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace qvn::guard
