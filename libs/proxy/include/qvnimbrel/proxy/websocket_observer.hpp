// Watches the raw bytes of one direction of a WebSocket connection and reports each
// completed message and each control frame, without changing or holding the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qvnimbrel/proxy/hooks.hpp"

namespace qvn::proxy {

class WsFrameObserver {
 public:
  using Sink = std::function<void(const WsMessage&)>;
  explicit WsFrameObserver(Sink sink) : sink_(std::move(sink)) {}

  // Feeds the next bytes of the stream (any split). A frame that breaks the protocol (a
  // reserved opcode, a continuation without a start) is reported as a raw frame, and the frames
  // after it are reported as usual.
  void feed(std::string_view bytes);

 private:
  void frame_done();

  Sink sink_;
  // Header being assembled.
  unsigned char header_[14] = {};
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  // Frame being skipped over.
  std::uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  bool fin_ = false;
  bool masked_ = false;
  unsigned opcode_ = 0;
  std::uint64_t payload_len_ = 0;
  // Fragmented data message in progress.
  bool in_message_ = false;
  WsMessage::Kind message_kind_ = WsMessage::Kind::binary;
  std::uint64_t message_bytes_ = 0;
};

// The size of a raw frame on the wire: 2, 4 or 10 header bytes by payload size, 4 more when
// masked, plus the payload.
std::uint64_t ws_frame_wire_size(std::uint64_t payload_bytes, bool masked);
std::string_view ws_kind_name(WsMessage::Kind kind);

// "ws frame {client->server|server->client} {host} kind={kind} bytes={n}": the line the
// WebSocket hook logs at debug level (close counts as 0 bytes; a raw frame counts its wire size).
std::string websocket_frame_line(const WsContext& context, const WsMessage& message);
// Logs websocket_frame_line at debug level (module "qvnimbrel::proxy"), formatting it only
// when debug lines pass the filter. The message itself is never changed.
void log_websocket_frame(const WsContext& context, const WsMessage& message);

}  // namespace qvn::proxy
