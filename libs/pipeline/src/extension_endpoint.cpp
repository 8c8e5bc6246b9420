/*
 * Reads one HTTP request from the browser extension, routes it, and builds the reply. `feed`
 * buffers chunks until the blank line that ends the head, then `parse_head` splits out the method,
 * target, headers and Content-Length, and waits for that many body bytes. The router accepts only
 * the event path, answers OPTIONS as a preflight, and requires an extension Origin on POST. It
 * then turns the JSON body into a blocked-credential event.
 */
#include "qvnimbrel/pipeline/extension_endpoint.hpp"

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/pipeline/pac.hpp"

namespace qvn::pipeline {

ExtensionRequestReader::State ExtensionRequestReader::feed(std::string_view chunk) {
  // Once complete or bad, further chunks are not buffered.
  if (state_ != State::need_more) return state_;
  if (head_end_ == std::string::npos) {
    // An empty chunk marks end of stream, so the head never ended.
    if (chunk.empty()) return state_ = State::bad_request;
    // Searching from three bytes back finds a terminator split across chunks. For example, a
    // buffer ending in "\r\n\r" followed by a chunk starting with "\n".
    std::size_t search_from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(chunk);
    if (buffer_.size() >= 4) {
      std::size_t p = buffer_.find("\r\n\r\n", search_from);
      if (p != std::string::npos) {
        head_end_ = p;
        return state_ = parse_head();
      }
    }
    if (buffer_.size() > kExtensionRequestLimit) return state_ = State::bad_request;
    return state_;
  }
  if (chunk.empty()) return state_ = State::bad_request;
  buffer_.append(chunk);
  // Bytes past the declared length are dropped.
  if (buffer_.size() - (head_end_ + 4) >= content_length_) {
    request_.body = buffer_.substr(head_end_ + 4, content_length_);
    return state_ = State::complete;
  }
  return state_;
}

ExtensionRequestReader::State ExtensionRequestReader::parse_head() {
  std::string head = text::utf8_lossy(std::string_view(buffer_).substr(0, head_end_));
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  for (;;) {
    std::size_t crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, crlf));
    rest = rest.substr(crlf + 2);
  }
  // `lines` always has at least one entry, since the loop pushes before it breaks.
  auto pieces = text::split_white_space(lines.front());
  request_.method = pieces.size() > 0 ? std::string(pieces[0]) : std::string();
  request_.target = pieces.size() > 1 ? std::string(pieces[1]) : std::string();
  request_.headers = parse_extension_headers({lines.begin() + 1, lines.end()});
  for (const auto& [name, value] : request_.headers) {
    // The first content-length header counts. With none, the length stays at its initial value.
    if (name == "content-length") {
      content_length_ = parse_extension_content_length(value);
      break;
    }
  }
  std::uint64_t body_start = head_end_ + 4;
  // Checking the length alone first keeps the sum from wrapping.
  if (content_length_ > kExtensionRequestLimit ||
      body_start + content_length_ > kExtensionRequestLimit) {
    return State::bad_request;
  }
  // The chunk that ended the head may already hold the whole body.
  if (buffer_.size() - body_start >= content_length_) {
    request_.body = buffer_.substr(body_start, content_length_);
    return State::complete;
  }
  return State::need_more;
}

std::vector<std::pair<std::string, std::string>> parse_extension_headers(
    const std::vector<std::string_view>& lines) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::string_view line : lines) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(text::ascii_lower(text::trim(line.substr(0, colon))),
                         std::string(text::trim(line.substr(colon + 1))));
  }
  return headers;
}

std::uint64_t parse_extension_content_length(std::string_view value) {
  // An empty value, a non-digit such as in "12a", or a value past UINT64_MAX all read as 0.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::string extension_url_host(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return text::ascii_lower(rest);
}

std::optional<events::Event> parse_extension_event(std::string_view body) {
  // The extension writes its report with JSON.stringify, which leaves a lone surrogate escape
  // of a page's text as it is: such a report is read (U+FFFD in its place), not lost.
  auto parsed = read_json(body, JsonReadOptions{.lenient_text = true});
  if (!parsed) return std::nullopt;
  // Threat defaults to "credential" unless `kind` is a string. Members of the wrong type are
  // ignored.
  events::Event event = events::default_event();
  event.decision = "block";
  event.surface = "extension";
  event.threat = "credential";
  const Json& doc = parsed->value;
  if (doc.is_object()) {
    if (const Json* kind = json_member(doc, "kind"); kind && kind->is_string()) {
      event.threat = kind->get<std::string>();
    }
    if (const Json* url = json_member(doc, "url"); url && url->is_string()) {
      event.host = extension_url_host(url->get_ref<const std::string&>());
    }
    // `ts` is taken as milliseconds: 1500 becomes 1.5. Negative or fractional values are ignored.
    if (const Json* ts = json_member(doc, "ts"); ts && ts->is_number_unsigned()) {
      event.ts = static_cast<double>(ts->get<std::uint64_t>()) / 1000.0;
    } else if (ts && ts->is_number_integer() && ts->get<std::int64_t>() >= 0) {
      event.ts = static_cast<double>(ts->get<std::int64_t>()) / 1000.0;
    }
  }
  event.app = event.host;
  return event;
}

ExtensionRoute route_extension_request(const ExtensionRequest& request) {
  ExtensionRoute route;
  const std::string proxied =
      "http://" + std::string(kSentinelHost) + std::string(kExtensionEventPath);
  // Accepts both the plain path and the absolute form a proxied request carries.
  if (request.target != kExtensionEventPath && request.target != proxied) {
    route.kind = ExtensionRoute::Kind::not_found;
    return route;
  }
  // A preflight is answered before any Origin check.
  if (request.method == "OPTIONS") {
    route.kind = ExtensionRoute::Kind::preflight;
    return route;
  }
  if (request.method != "POST") {
    route.kind = ExtensionRoute::Kind::not_found;
    return route;
  }
  const std::string* origin = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (name == "origin") {
      origin = &value;
      break;
    }
  }
  // The Origin must begin with an extension scheme.
  if (origin == nullptr ||
      (origin->rfind("chrome-extension://", 0) != 0 && origin->rfind("moz-extension://", 0) != 0)) {
    route.kind = ExtensionRoute::Kind::forbidden;
    return route;
  }
  auto event = parse_extension_event(request.body);
  if (!event) {
    route.kind = ExtensionRoute::Kind::bad_request;
    return route;
  }
  route.kind = ExtensionRoute::Kind::store;
  route.event = std::move(*event);
  return route;
}

std::string_view extension_status_text(ExtensionRoute::Kind kind) {
  switch (kind) {
    case ExtensionRoute::Kind::preflight:
    case ExtensionRoute::Kind::store:
      return "204 No Content";
    case ExtensionRoute::Kind::forbidden:
      return "403 Forbidden";
    case ExtensionRoute::Kind::not_found:
      return "404 Not Found";
    case ExtensionRoute::Kind::bad_request:
      break;
  }
  return "400 Bad Request";
}

// Every reply has an empty body and closes the connection.
std::string extension_reply(std::string_view status_text) {
  std::string reply = "HTTP/1.1 ";
  reply += status_text;
  reply +=
      "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST\r\n"
      "Access-Control-Allow-Headers: content-type\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n";
  return reply;
}

}  // namespace qvn::pipeline
