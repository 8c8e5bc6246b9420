/*
 * Turns a Method into its request-line name and checks request parts before any connection is
 * made. Header names must be tokens, header values must hold no control bytes but tab, and URLs
 * must parse under libcurl's URL API with an http or https scheme.
 */
#include <curl/curl.h>

#include <memory>
#include <string>

#include "qvnimbrel/http/request.hpp"

namespace qvn::http {

std::string_view method_text(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::delete_:
      return "DELETE";
  }
  // Reached only for a value outside the listed enumerators; such a value is sent as GET.
  return "GET";
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // CR, LF, NUL and DEL are refused, which blocks header splitting; bytes 0x80 and above pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kTokenPunctuation.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_valid_url(std::string_view url) {
  // An embedded NUL would end the C string early, so it is refused before parsing.
  if (url.find('\0') != std::string_view::npos) return false;
  // The same URL (the Engine's) is checked for every scan, twice: the last one found valid on
  // this thread is remembered, since libcurl's parser allocates on every call.
  thread_local std::string last_valid;
  if (!last_valid.empty() && url == last_valid) return true;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return false;
  // The copy supplies the terminating NUL that curl_url_set needs and a string_view need not have.
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return false;
  // Remembered only once the scheme check has passed.
  last_valid = std::move(text);
  return true;
}

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace qvn::http
