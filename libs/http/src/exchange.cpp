#include "exchange.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::http::detail {

namespace {

// "Name: value". An empty value, or one of only spaces and tabs (which libcurl would read as
// "remove this header"), uses libcurl's "Name;" form so that it is still sent, empty.
std::string header_line(const std::string& name, const std::string& value) {
  if (value.find_first_not_of(" \t") == std::string::npos) return name + ";";
  return name + ": " + value;
}

bool has_header(const Request& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (text::ascii_iequals(header.first, name)) return true;
  }
  return false;
}

// Whether a URL (already checked to be absolute http or https) names https.
bool is_https_url(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  return url.size() >= kHttps.size() && text::ascii_iequals(url.substr(0, kHttps.size()), kHttps);
}

// The scheme, in lower case, of `location` read against `base` as libcurl reads it; empty
// when it does not read as a URL.
std::string resolved_scheme(const char* base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || !base) return {};
  if (curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return {};
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return {};
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  std::string lower = text::ascii_lower(scheme);
  curl_free(scheme);
  return lower;
}

// Whether `location` names an https URL: the only redirect target libcurl is allowed to
// follow (CURLOPT_REDIR_PROTOCOLS_STR).
bool resolves_to_https(const char* base, const std::string& location) {
  return resolved_scheme(base, location) == "https";
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

Failure invalid(std::string sentence) {
  return Failure{FailureKind::invalid_request, std::move(sentence)};
}

std::optional<Failure> check(const Request& request) {
  if (!is_valid_url(request.url)) return invalid("the URL is not an absolute http or https URL");
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return invalid("a header name is not an HTTP token");
    if (!is_valid_header_value(value)) {
      // The value may be a credential: only the header's name is named.
      return invalid("the value of the " + name + " header is not a valid HTTP header value");
    }
    if (text::ascii_iequals(name, "Expect")) {
      return invalid("the Expect header is never sent by this client");
    }
  }
  if (request.max_redirects < 0) return invalid("the redirect limit is negative");
  if (request.download && request.download->fd < 0) {
    return invalid("the download has no descriptor to write to");
  }
  return std::nullopt;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Exchange::Exchange(Request request) : request_(std::move(request)) {}

Exchange::~Exchange() {
  release();
}

void Exchange::release() {
  claim_.release();
  if (easy_) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (headers_) curl_slist_free_all(headers_);
  headers_ = nullptr;
}

std::optional<Failure> Exchange::prepare() {
  if (auto problem = check(request_)) return problem;
  global_init();
  easy_ = curl_easy_init();
  if (!easy_) return Failure{FailureKind::transport, "could not set up the HTTP request"};

  for (const auto& [name, value] : request_.headers) {
    curl_slist* next = curl_slist_append(headers_, header_line(name, value).c_str());
    if (!next) return Failure{FailureKind::transport, "could not set up the HTTP request"};
    headers_ = next;
  }
  // An empty "Name:" line stops libcurl from adding a header of its own.
  for (const char* off : {"Accept:", "Expect:"}) {
    if (std::string_view(off) == "Accept:" && has_header(request_, "Accept")) continue;
    curl_slist* next = curl_slist_append(headers_, off);
    if (!next) return Failure{FailureKind::transport, "could not set up the HTTP request"};
    headers_ = next;
  }

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_client_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_client_socket);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  // Proxy variables point at this machine's own interception proxy: never use them.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request_.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request_.max_redirects));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  // Over TLS, where libcurl offers HTTP/2, a burst of exchanges to one server waits for the
  // first connection to say whether it can be shared rather than opening one connection each.
  // Plain http:// speaks HTTP/1.1 here, and whether a connection can be shared is known only
  // from its first reply: every exchange started meanwhile would wait for that reply, however
  // slow, instead of opening a connection of its own.
  if (is_https_url(request_.url)) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);

  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust is exactly what is named: a file or directory named alone replaces both of
  // libcurl's built-in locations.
  const char* ca_file = nullptr;
  const char* ca_dir = nullptr;
  if (!request_.trust.ca_file.empty() || !request_.trust.ca_dir.empty()) {
    if (!request_.trust.ca_file.empty()) ca_file = request_.trust.ca_file.c_str();
    if (!request_.trust.ca_dir.empty()) ca_dir = request_.trust.ca_dir.c_str();
  } else {
    ca_file = non_empty_env("SSL_CERT_FILE");
    ca_dir = non_empty_env("SSL_CERT_DIR");
  }
  if (ca_file || ca_dir) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir);
  }

  if (request_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request_.connect_timeout.count()));
  }
  if (request_.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));
  }

  switch (request_.method) {
    case Method::get:
      break;
    case Method::post:
    case Method::put:
    case Method::patch:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size()));
      if (request_.method != Method::post) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text(request_.method).data());
      }
      break;
    case Method::delete_:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (request_.download) {
    const Download& d = *request_.download;
    if (d.low_speed_time.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(d.low_speed_bytes));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(d.low_speed_time.count()));
    }
    // Always: a body announced longer than the limit is refused as soon as its length is
    // known, with or without a progress callback.
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  return std::nullopt;
}

bool Exchange::streams_to_download() const {
  return request_.download && is_success(reply_.status);
}

void Exchange::note_header(std::string_view line) {
  constexpr std::string_view name = "location:";
  if (!location_.empty() || line.size() < name.size()) return;
  if (!text::ascii_iequals(line.substr(0, name.size()), name)) return;
  std::string_view value = line.substr(name.size());
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return;  // libcurl ignores an empty Location
  value = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
  location_.assign(value);
}

bool Exchange::follows_redirect(long code, const std::string& location) const {
  if (code < 300 || code > 399 || location.empty()) return false;
  if (redirects_followed_ >= request_.max_redirects) return false;
  char* current = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
  return resolves_to_https(current, location);
}

int Exchange::on_prereq(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* self = static_cast<Exchange*>(user);
  const bool known = self->claim_.take({local_ip, local_port, peer_ip, peer_port});
  long opened = 0;
  curl_easy_getinfo(self->easy_, CURLINFO_NUM_CONNECTS, &opened);
  // A connection opened for this request, or one that another exchange is using at the same
  // time (HTTP/2), is not an idle kept one: what waits on it is the server's due.
  if (!known || opened > 0 || self->claim_.shared()) return CURL_PREREQFUNC_OK;
  if (!self->claim_.has_unread_input()) return CURL_PREREQFUNC_OK;
  // Bytes no request asked for would be read as this request's answer.
  self->claim_.discard_connection();
  self->stale_connection_ = true;
  return CURL_PREREQFUNC_ABORT;
}

bool Exchange::retry_on_fresh_connection(CURLcode code) {
  if (code != CURLE_ABORTED_BY_CALLBACK || !stale_connection_ || retried_ || !easy_) {
    return false;
  }
  stale_connection_ = false;
  retried_ = true;
  claim_.release();
  error_buffer_[0] = '\0';
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  return true;
}

size_t Exchange::on_header(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Exchange*>(user);
  size_t len = size * count;
  // Lines after the reply's own head (trailers) change nothing.
  if (self->head_received_) return len;
  const std::string_view line(data, len);
  // A head ends with an empty line; some servers end their lines with a bare LF.
  if (line != "\r\n" && line != "\n") {
    self->note_header(line);
    return len;
  }
  // The end of one reply head; an interim (1xx) head, or a redirect that libcurl follows, is
  // followed by another.
  const std::string location = std::exchange(self->location_, std::string());
  long code = 0;
  curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;
  if (self->follows_redirect(code, location)) {
    ++self->redirects_followed_;
    return len;
  }
  self->head_received_ = true;
  self->reply_.status = code;
  if (code >= 300 && code <= 399 && !location.empty()) {
    char* current = nullptr;
    curl_easy_getinfo(self->easy_, CURLINFO_EFFECTIVE_URL, &current);
    self->reply_.redirect_scheme = resolved_scheme(current, location);
  }
  if (self->request_.wants_body && !self->request_.wants_body(code)) {
    self->skipped_ = true;
    return 0;  // stop here: this body is never read
  }
  return len;
}

size_t Exchange::on_body(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Exchange*>(user);
  size_t len = size * count;
  if (self->streams_to_download()) return self->write_download(data, len);
  if (self->reply_.body.size() + len > self->request_.reply_cap) {
    self->over_cap_ = true;
    return 0;
  }
  self->reply_.body.append(data, len);
  return len;
}

size_t Exchange::write_download(const char* data, size_t len) {
  const Download& d = *request_.download;
  if (reply_.downloaded + len > d.max_bytes) {
    over_cap_ = true;
    return 0;
  }
  size_t written = 0;
  while (written < len) {
    ssize_t n = ::write(d.fd, data + written, len - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_errno_ = n < 0 ? errno : EIO;
      return 0;
    }
    written += static_cast<size_t>(n);
    reply_.downloaded += static_cast<std::uint64_t>(n);
  }
  return len;
}

int Exchange::on_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<Exchange*>(user);
  if (!self->head_received_ || !self->streams_to_download()) return 0;
  const Download& d = *self->request_.download;
  const auto announced = total > 0 ? static_cast<std::uint64_t>(total) : 0;
  // Too long by its own Content-Length: the same end as a body that grows past the limit.
  if (announced > d.max_bytes) {
    self->over_cap_ = true;
    return 1;
  }
  if (!d.progress || d.progress(self->reply_.downloaded, announced)) return 0;
  self->stopped_ = true;
  return 1;
}

BodyEnd Exchange::failed_body_end(CURLcode code) const {
  if (over_cap_) return BodyEnd::too_large;
  if (stopped_) return BodyEnd::stopped;
  if (write_errno_ != 0) return BodyEnd::write_failed;
  if (code == CURLE_OPERATION_TIMEDOUT) return BodyEnd::timed_out;
  return BodyEnd::broken;
}

std::string Exchange::problem_sentence(BodyEnd end, const std::string& description) const {
  switch (end) {
    case BodyEnd::too_large:
      return request_.download && is_success(reply_.status)
                 ? "the download exceeded its size limit"
                 : "the reply body exceeded the size limit";
    case BodyEnd::stopped:
      return "the download was stopped";
    case BodyEnd::write_failed:
      return "the download could not be written: " + os_error_text(write_errno_);
    default:
      return description;
  }
}

Outcome Exchange::finish(CURLcode code) {
  const std::string description = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code);
  if (skipped_) {
    reply_.body.clear();
    reply_.body_end = BodyEnd::skipped;
  } else if (code == CURLE_OK) {
    if (!head_received_) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      reply_.status = status;
    }
    reply_.body_end = BodyEnd::complete;
  } else if (head_received_) {
    // The head arrived but the body could not be read whole.
    reply_.body_end = failed_body_end(code);
    reply_.problem = problem_sentence(reply_.body_end, description);
  } else if (code == CURLE_ABORTED_BY_CALLBACK && stale_connection_) {
    release();
    return Failure{FailureKind::transport,
                   "a kept connection to the server held bytes that no request asked for"};
  } else {
    release();
    const FailureKind kind =
        code == CURLE_OPERATION_TIMEDOUT ? FailureKind::timeout : FailureKind::transport;
    return Failure{kind, description};
  }
  release();
  return std::move(reply_);
}

}  // namespace qvn::http::detail
