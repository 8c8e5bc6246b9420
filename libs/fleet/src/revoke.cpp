#include "qvnimbrel/fleet/revoke.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace qvn::fleet {

RevokeError RevokeError::unreachable(std::string description) {
  RevokeError e;
  e.kind = Kind::unreachable;
  e.description = std::move(description);
  return e;
}

RevokeError RevokeError::refused(std::uint16_t status) {
  RevokeError e;
  e.kind = Kind::refused;
  e.status = status;
  return e;
}

RevokeError RevokeError::unreadable_reply(std::string description) {
  RevokeError e;
  e.kind = Kind::unreadable_reply;
  e.description = std::move(description);
  return e;
}

RevokeError RevokeError::already_revoked() {
  RevokeError e;
  e.kind = Kind::already_revoked;
  return e;
}

std::string RevokeError::text() const {
  switch (kind) {
    case Kind::unreachable:
      return "could not reach the engine: " + description;
    case Kind::refused:
      return "the engine refused the revoke (HTTP " + std::to_string(status) + ")";
    case Kind::unreadable_reply:
      return "the engine sent something this version cannot read: " + description;
    case Kind::already_revoked:
      return "this device is already revoked";
  }
  return {};
}

DisconnectError DisconnectError::revoke_failed(RevokeError error) {
  DisconnectError e;
  e.kind = Kind::revoke_failed;
  e.revoke = std::move(error);
  return e;
}

DisconnectError DisconnectError::local_removal_failed(std::string os_error_text) {
  DisconnectError e;
  e.kind = Kind::local_removal_failed;
  e.os_error = std::move(os_error_text);
  return e;
}

std::string DisconnectError::text() const {
  if (kind == Kind::revoke_failed) {
    return (revoke ? revoke->text() : std::string()) +
           " \u2014 this device is still enrolled and its credential still works";
  }
  return "the credential was revoked server-side but could not be removed locally: " + os_error;
}

FleetClient new_fleet_client(std::string base_url, std::string api_key,
                             std::chrono::nanoseconds timeout) {
  return FleetClient{std::move(base_url), std::move(api_key), timeout};
}

std::string revoke_url(const FleetClient& client) {
  std::string_view base = client.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/fleet" + "/devices/self";
}

namespace {

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_valid_url(const std::string& url) {
  if (url.find('\0') != std::string::npos) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string s(scheme);
  curl_free(scheme);
  return s == "http" || s == "https";
}

struct HeadState {
  CURL* easy = nullptr;
  long status = 0;
  bool head_received = false;
};

// Stops the transfer once the final reply head is in: the body is never read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HeadState*>(user);
  size_t len = size * count;
  if (len == 2 && data[0] == '\r' && data[1] == '\n') {
    long code = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;
    state->status = code;
    state->head_received = true;
    return 0;
  }
  return len;
}

// Every socket is opened close-on-exec so that no child process inherits it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

std::optional<RevokeError> revoke_device(const FleetClient& client) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string url = revoke_url(client);
  if (!is_valid_url(url)) return RevokeError::unreachable("the engine URL is not a valid URL");
  if (!is_valid_header_value(client.api_key)) {
    return RevokeError::unreachable("the API key is not a valid HTTP header value");
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return RevokeError::unreachable("could not set up the HTTP client");
  curl_slist* raw = nullptr;
  std::string key_line =
      client.api_key.empty() ? std::string("X-API-Key;") : "X-API-Key: " + client.api_key;
  for (const std::string& line : {key_line, std::string("X-Quorvel-SDK: nimbrel-desktop"),
                                  std::string("Accept:"), std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (!next) {
      curl_slist_free_all(raw);
      return RevokeError::unreachable("could not set up the HTTP request");
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);

  HeadState state;
  state.easy = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard_body);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(client.timeout).count();
  if (client.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }

  CURLcode code = curl_easy_perform(e);
  if (!state.head_received && code == CURLE_OK) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &state.status);
    state.head_received = state.status != 0;
  }
  if (!state.head_received) {
    return RevokeError::unreachable(error_buffer[0] ? std::string(error_buffer)
                                                    : std::string(curl_easy_strerror(code)));
  }
  if (state.status >= 200 && state.status <= 299) return std::nullopt;
  if (state.status == 401) return RevokeError::already_revoked();
  return RevokeError::refused(static_cast<std::uint16_t>(state.status));
}

}  // namespace qvn::fleet
