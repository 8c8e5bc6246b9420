/*
 * Assembles the raw bytes of HTTP/1.1 responses and a few fixed error replies. response_head_text
 * writes the status line, the given headers, the caller's extra lines and the blank line that ends
 * the head. answer_bytes builds on it and sets the message's length itself.
 */
#include "replies.hpp"

#include <charconv>

namespace qvn::proxy {

std::string response_head_text(int status, std::string_view reason, const Headers& headers,
                               std::string_view extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  // An empty reason falls back to the standard phrase for the status code.
  out += reason.empty() ? reason_phrase(status) : reason;
  out += "\r\n";
  for (const auto& f : headers) out += f.name + ": " + f.value + "\r\n";
  // Each line in extra must already end with CRLF, because only the closing blank line is added
  // after it.
  out += extra;
  out += "\r\n";
  return out;
}

std::string answer_bytes(const Response& r, bool head_request, bool close) {
  Headers headers = r.headers;
  // These framing headers are dropped so that the Content-Length and Connection lines written
  // below are the only ones sent.
  for (auto name : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"}) {
    headers.remove(name);
  }
  std::string extra = "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) extra += "Connection: close\r\n";
  std::string out = response_head_text(r.status, r.reason, headers, extra);
  // For HEAD, Content-Length still gives the body's real size, but the body itself is left out.
  if (!head_request) out += r.body;
  return out;
}

Response status_only(int status) {
  Response r;
  r.status = status;
  return r;
}

Response bad_gateway(std::string_view why) {
  Response r;
  r.status = 502;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = "Bad Gateway: " + std::string(why) + "\n";
  return r;
}

Response restarting() {
  Response r;
  r.status = 503;
  r.headers.add("Retry-After", "5");
  r.headers.add("Content-Type", "application/json");
  r.body = R"({"error":"Quorvel is restarting; nothing was sent — retry shortly"})";
  return r;
}

Response no_body_room() {
  Response r;
  r.status = 503;
  r.headers.add("retry-after", "5");
  r.headers.add("content-type", "application/json");
  r.body = R"({"error":"too many large request bodies at once; retry shortly"})";
  return r;
}

void chunk_frame(std::string& out, std::string_view data) {
  char hex[20];
  // The chunk size is written in hex, so 300 bytes give "12c". Empty data yields "0\r\n\r\n",
  // which is the chunk that ends the body.
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
  out.append(hex, end);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
}

}  // namespace qvn::proxy
