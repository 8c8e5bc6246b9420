// A wire-independent model of HTTP messages as the proxy core hands them to its hooks.
// Nothing here knows about HTTP/1.1 framing: the core turns these values into bytes for
// whichever protocol the connection speaks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::proxy {

struct Header {
  std::string name;  // as received (case kept)
  std::string value;
};

// Header fields in the order they were received. Names compare without regard to ASCII case.
class Headers {
 public:
  Headers() = default;

  const std::vector<Header>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  // The first field of that name, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Every value of that name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  // Appends a field (duplicates allowed).
  void add(std::string name, std::string value);
  // Replaces the first field of that name in place (keeping its position) and removes the
  // others; appends when there is none.
  void set(std::string_view name, std::string value);
  // Removes every field of that name; returns how many were removed.
  std::size_t remove(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

bool iequals_ascii(std::string_view a, std::string_view b);

// The head of a request as the hook sees it.
struct RequestHead {
  std::string method;  // "POST"
  // Absolute URI of the request: for a request inside an intercepted tunnel
  // "https://{CONNECT host}[:{port}]{path-and-query}" (the port is left out when it is 443);
  // for a plain-HTTP proxy request the absolute-form target as received.
  std::string uri;
  // The request target to send upstream (origin form: "/path?query").
  std::string target;
  unsigned version = 11;  // 10 or 11
  // End-to-end header fields only: the core removes hop-by-hop fields before the hook runs.
  Headers headers;

  // The path of `uri` without the query: "" when the URI has no path at all, "/" for an empty one.
  std::string path() const;
  // The host of `uri`, lower-cased, without port and brackets; "" when it has none.
  std::string uri_host() const;
};

// A complete response built by the hook (block, hold, decode-failure replies). The core adds
// the framing (Content-Length) when it writes it; the hook never sets framing fields.
struct Response {
  int status = 200;
  std::string reason;  // empty: the standard reason phrase of the status
  Headers headers;
  std::string body;
};

// The standard reason phrase of a status code ("OK", "Bad Gateway", ...); "" when unknown.
std::string_view reason_phrase(int status);

// Hop-by-hop fields (Connection and the names it lists, Proxy-Connection, Keep-Alive, TE,
// Trailer, Transfer-Encoding, Upgrade, Proxy-Authenticate, Proxy-Authorization) are
// removed; when `keep_upgrade` the Connection: upgrade / Upgrade pair is kept (WebSocket).
void remove_hop_by_hop(Headers& headers, bool keep_upgrade);

}  // namespace qvn::proxy
