// The bytes of the replies the proxy writes itself: response heads, complete answers with
// Content-Length framing, the 502 of a failed upstream, and chunked-coding frames.
#pragma once

#include <string>
#include <string_view>

#include "qvnimbrel/proxy/http_model.hpp"

namespace qvn::proxy {

// "HTTP/1.1 STATUS REASON", the fields, `extra` (whole lines) and the blank line.
std::string response_head_text(int status, std::string_view reason, const Headers& headers,
                               std::string_view extra);

// A complete reply of our own (502, answers of the hook) with Content-Length framing; the body
// is left out for a HEAD request.
std::string answer_bytes(const Response& r, bool head_request, bool close);

// An empty reply with only a status.
Response status_only(int status);

// "Bad Gateway: WHY" as text/plain.
Response bad_gateway(std::string_view why);

// The answer to a request the drain could not finish and that nothing was sent of: 503 with
// Retry-After, so that the client sends it again once the proxy is back.
Response restarting();

// The answer to a request whose body found no room in the body memory budget in time while
// it streamed: 503 with Retry-After, as the request hook answers a body it could not read.
Response no_body_room();

// Appends `data` to `out` as one chunk of the chunked coding.
void chunk_frame(std::string& out, std::string_view data);

}  // namespace qvn::proxy
