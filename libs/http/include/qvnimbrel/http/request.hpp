// What one HTTP exchange asks for and what it brings back.
//
// The client sends exactly the method and URL it is given: no proxy variables are read, no
// redirect is followed unless the request allows a few (to https only), no `Expect:` or default
// `Accept:` header is added, and every socket is opened close-on-exec. Header values are checked
// before anything leaves the process. A kept-alive connection on which anything arrived while it
// was idle (a reply nobody asked for, say) is never reused: the request goes on a fresh one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::http {

enum class Method { get, post, put, patch, delete_ };

// "GET", "POST", ...
std::string_view method_text(Method method);

// Which certificates a TLS peer is verified against; verification itself is always on.
// With neither field set the system's trust is used, or SSL_CERT_FILE / SSL_CERT_DIR when
// they are set and not empty (libcurl does not read them by itself).
struct TlsTrust {
  std::string ca_file;  // a PEM bundle
  std::string ca_dir;   // a hashed certificate directory
};

// Streams a 2xx reply body into a descriptor instead of memory.
struct Download {
  int fd = -1;  // borrowed; written from its current offset
  // A longer body, or one whose Content-Length announces more, stops the transfer
  // (body_end::too_large).
  std::uint64_t max_bytes = 0;
  std::uint64_t low_speed_bytes = 0;       // slower than this many bytes per second ...
  std::chrono::seconds low_speed_time{0};  // ... for this long stops the transfer; 0: never
  // Called as bytes arrive with what was written so far and the announced total (0 when
  // unknown). Returning false stops the transfer (body_end::stopped).
  std::function<bool(std::uint64_t written, std::uint64_t total)> progress;
};

struct Request {
  Method method = Method::get;
  std::string url;  // an absolute http:// or https:// URL, sent as it is
  // Sent in this order. An empty value is sent as an empty header, not dropped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                              // sent for post, put and patch
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own connect limit
  std::chrono::milliseconds timeout{0};          // whole exchange, body included; 0: none
  std::size_t reply_cap = std::size_t(1) << 20;  // longest reply body kept in memory
  // For which final statuses the reply body is read; for the others the transfer stops as
  // soon as the head has arrived. Empty: every body is read.
  std::function<bool(long status)> wants_body;
  // Redirects followed, to https:// only. Request headers go along with them, so a request
  // that carries a credential keeps this at 0.
  int max_redirects = 0;
  TlsTrust trust;
  std::optional<Download> download;
};

// How the reply body ended.
enum class BodyEnd {
  complete,      // read whole, within the cap
  skipped,       // not wanted for this status (see Request::wants_body)
  too_large,     // over Request::reply_cap or Download::max_bytes
  timed_out,     // the deadline passed, or the download stayed below its low speed
  stopped,       // the progress callback asked to stop
  write_failed,  // the download descriptor refused the bytes
  broken,        // the connection failed in the middle of the body
};

// A reply whose head arrived.
struct Reply {
  long status = 0;
  BodyEnd body_end = BodyEnd::complete;
  std::string body;              // in memory; empty when streamed into a download
  std::uint64_t downloaded = 0;  // bytes written into the download descriptor
  std::string problem;           // why the body did not end complete, as a sentence
  // A redirect (3xx) that was not followed: the scheme, in lower case, of the address its
  // Location names ("http" for one that was refused as insecure); empty otherwise.
  std::string redirect_scheme;
};

enum class FailureKind {
  invalid_request,  // refused before sending: bad URL, method or header
  timeout,          // no reply head before a deadline
  transport,        // connection, TLS or protocol failure before a reply head
  cancelled,        // Client::cancel or the client shutting down
};

// An exchange that brought no reply head. `sentence` names what failed and never holds a
// header value or a request body.
struct Failure {
  FailureKind kind = FailureKind::transport;
  std::string sentence;
};

// Either a Reply or a Failure.
class Outcome {
 public:
  Outcome(Reply reply) : v_(std::move(reply)) {}
  Outcome(Failure failure) : v_(std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Reply& reply() { return std::get<0>(v_); }
  const Reply& reply() const { return std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<Reply, Failure> v_;
};

// A header value may hold any byte except the control characters (below U+0020, and U+007F);
// horizontal tab is allowed. A request with a value that fails this is never sent.
bool is_valid_header_value(std::string_view value);

// A header name is a non-empty HTTP token.
bool is_valid_header_name(std::string_view name);

// An absolute http:// or https:// URL that parses as it is (no scheme is guessed).
bool is_valid_url(std::string_view url);

// `url` without its trailing '/' characters.
std::string_view trim_trailing_slashes(std::string_view url);

}  // namespace qvn::http
