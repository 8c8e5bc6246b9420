/*
 * Follows WebSocket frames through a byte stream that may arrive in pieces of any size, and
 * reports each finished message, control frame or stray frame to a sink. feed keeps a partly read
 * header and the count of unread payload bytes across calls, so a frame split anywhere still gives
 * one report. frame_done then joins data frames into messages by opcode and fin bit. The remaining
 * functions turn a report into a debug log line with a byte count.
 */
#include "qvnimbrel/proxy/websocket_observer.hpp"

#include "qvnimbrel/base/log.hpp"

namespace qvn::proxy {
namespace {

constexpr std::string_view kLogModule = "qvnimbrel::proxy";

}  // namespace

void WsFrameObserver::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_payload_) {
      // Payload bytes are skipped, not kept; only their count matters. For example, with 10 bytes
      // left and 4 fed, 6 remain for the next call.
      auto take = std::min<std::uint64_t>(payload_left_, bytes.size());
      payload_left_ -= take;
      bytes.remove_prefix(static_cast<std::size_t>(take));
      if (payload_left_ == 0) {
        in_payload_ = false;
        frame_done();
      }
      continue;
    }
    header_[header_have_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    // The second byte fixes the header length: a 7-bit length of 126 adds 2 bytes, 127 adds 8, and
    // the mask bit adds 4. For example, 0xFE needs 2+2+4 = 8 bytes.
    if (header_have_ == 2) {
      unsigned len7 = header_[1] & 0x7f;
      bool masked = (header_[1] & 0x80) != 0;
      header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    }
    if (header_have_ < header_need_) continue;
    // Header complete.
    fin_ = (header_[0] & 0x80) != 0;
    opcode_ = header_[0] & 0x0f;
    masked_ = (header_[1] & 0x80) != 0;
    unsigned len7 = header_[1] & 0x7f;
    if (len7 == 126) {
      payload_len_ = (std::uint64_t(header_[2]) << 8) | header_[3];
    } else if (len7 == 127) {
      payload_len_ = 0;
      for (int i = 0; i < 8; ++i) payload_len_ = (payload_len_ << 8) | header_[2 + i];
    } else {
      payload_len_ = len7;
    }
    header_have_ = 0;
    header_need_ = 2;
    payload_left_ = payload_len_;
    // A frame with no payload has nothing to skip, so it is reported at once.
    if (payload_left_ > 0) {
      in_payload_ = true;
    } else {
      frame_done();
    }
  }
}

// A frame that fits no message (a reserved opcode, a continuation without a start, a new
// message before the last one ended) is reported on its own as a raw frame: its length still
// tells where the next frame starts, so the frames after it are reported as before. The message
// being put together, if any, goes on with the frames that belong to it.
void WsFrameObserver::frame_done() {
  using Kind = WsMessage::Kind;
  const WsMessage stray{Kind::frame, payload_len_, masked_};
  switch (opcode_) {
    case 0x0:  // continuation
      if (!in_message_) {
        sink_(stray);
        return;
      }
      // A continuation only adds to the running total; the message is reported when a frame with
      // fin set ends it.
      message_bytes_ += payload_len_;
      break;
    case 0x1:
    case 0x2:
      if (in_message_) {
        sink_(stray);
        return;
      }
      in_message_ = true;
      message_kind_ = opcode_ == 0x1 ? Kind::text : Kind::binary;
      message_bytes_ = payload_len_;
      break;
    case 0x8:
      // Control frames are reported on their own, even between the frames of a message, which goes
      // on unchanged.
      sink_(WsMessage{Kind::close, payload_len_, false});
      return;
    case 0x9:
      sink_(WsMessage{Kind::ping, payload_len_, false});
      return;
    case 0xA:
      sink_(WsMessage{Kind::pong, payload_len_, false});
      return;
    default:
      sink_(stray);
      return;
  }
  if (fin_) {
    in_message_ = false;
    sink_(WsMessage{message_kind_, message_bytes_, false});
  }
}

std::uint64_t ws_frame_wire_size(std::uint64_t payload_bytes, bool masked) {
  // The shortest length form is assumed. For example, 200 masked payload bytes give 4+4+200 = 208.
  std::uint64_t header = payload_bytes < 126 ? 2 : payload_bytes < 65536 ? 4 : 10;
  return header + (masked ? 4 : 0) + payload_bytes;
}

std::string_view ws_kind_name(WsMessage::Kind kind) {
  switch (kind) {
    case WsMessage::Kind::text:
      return "text";
    case WsMessage::Kind::binary:
      return "binary";
    case WsMessage::Kind::ping:
      return "ping";
    case WsMessage::Kind::pong:
      return "pong";
    case WsMessage::Kind::close:
      return "close";
    case WsMessage::Kind::frame:
      return "frame";
  }
  return "frame";
}

std::string websocket_frame_line(const WsContext& context, const WsMessage& message) {
  std::uint64_t size = 0;
  switch (message.kind) {
    case WsMessage::Kind::close:
      // A close is reported with 0 bytes, a stray frame with its full wire size, and a message
      // with its payload bytes.
      size = 0;
      break;
    case WsMessage::Kind::frame:
      size = ws_frame_wire_size(message.payload_bytes, message.masked);
      break;
    default:
      size = message.payload_bytes;
      break;
  }
  // The head serves only to take the host out of the URI.
  RequestHead head;
  head.uri = context.uri;
  std::string line = "ws frame ";
  line += context.direction == WsDirection::client_to_server ? "client->server" : "server->client";
  line += ' ';
  line += head.uri_host();
  line += " kind=";
  line += ws_kind_name(message.kind);
  line += " bytes=";
  line += std::to_string(size);
  return line;
}

void log_websocket_frame(const WsContext& context, const WsMessage& message) {
  // The level is checked first, so no line is built while debug logging is off.
  if (!log::enabled(log::Level::debug, kLogModule)) return;
  log::write(log::Level::debug, kLogModule, websocket_frame_line(context, message));
}

}  // namespace qvn::proxy
