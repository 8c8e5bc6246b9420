/*
 * Tests the websocket frame observer and the frame log line. Hand-built frames are fed in chunks
 * of any size. Fragments add up into one message, control frames are reported between them, and
 * frames that fit no message come out as raw "frame" entries while parsing goes on. The log line
 * sizes and wire-size arithmetic are also checked.
 */
#include "qvnimbrel/proxy/websocket_observer.hpp"

#include <gtest/gtest.h>

namespace qvn::proxy {
namespace {

// Builds one frame. The first byte holds the fin bit and the opcode. Lengths under 126 fit in
// seven bits, lengths under 65536 use marker 126 and two big-endian bytes, and larger ones use
// marker 127 and eight bytes. Then comes a 4-byte mask key if masked, then len bytes of 'p' left
// unmasked.
std::string frame(bool fin, unsigned opcode, std::size_t len, bool masked) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  unsigned char mask_bit = masked ? 0x80 : 0;
  if (len < 126) {
    out += static_cast<char>(mask_bit | len);
  } else if (len < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((std::uint64_t(len) >> (8 * i)) & 0xff);
  }
  if (masked) out += "\x01\x02\x03\x04";
  out += std::string(len, 'p');
  return out;
}

TEST(WsFrameObserver, ReportsMessagesAndControlFramesWhateverTheSplit) {
  std::string stream = frame(true, 1, 5, true) +       // text "hello"
                       frame(false, 2, 70000, true) +  // binary, fragmented
                       frame(true, 9, 3, true) +       // ping between fragments
                       frame(true, 0, 130, true) +     // last fragment
                       frame(true, 8, 2, false);       // close with a code
  // Steps of 1 and 7 split headers and extended lengths across feeds; the last step feeds
  // everything at once.
  for (std::size_t step : {std::size_t(1), std::size_t(7), stream.size()}) {
    std::vector<std::string> seen;
    WsFrameObserver obs([&](const WsMessage& m) {
      seen.push_back(std::string(ws_kind_name(m.kind)) + ":" + std::to_string(m.payload_bytes));
    });
    for (std::size_t i = 0; i < stream.size(); i += step) {
      obs.feed(std::string_view(stream).substr(i, step));
    }
    // The ping is reported when it arrives, before the binary message ends; 70000 + 130 = 70130.
    EXPECT_EQ(seen, (std::vector<std::string>{"text:5", "ping:3", "binary:70130", "close:2"}))
        << "step " << step;
  }
}

// A frame that fits no message must not end the log of the connection: it is reported as a
// raw frame, and what comes after it is reported as usual.
TEST(WsFrameObserver, ReportsAFrameThatFitsNoMessageAndGoesOn) {
  struct Case {
    const char* what;
    std::string stray;
    const char* reported;
  };
  // Masked raw frames are tagged "m"; a reserved control opcode still yields a raw frame and does
  // not stop the stream.
  const Case cases[] = {
      {"continuation without a start", frame(true, 0, 4, false), "frame:4"},
      {"reserved opcode", frame(true, 3, 200, true), "frame:200m"},
      {"reserved control opcode", frame(true, 0xB, 0, false), "frame:0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    WsFrameObserver obs([&](const WsMessage& m) {
      seen.push_back(std::string(ws_kind_name(m.kind)) + ":" + std::to_string(m.payload_bytes) +
                     (m.masked ? "m" : ""));
    });
    obs.feed(c.stray + frame(true, 1, 5, true) + frame(true, 9, 1, false));
    EXPECT_EQ(seen, (std::vector<std::string>{c.reported, "text:5", "ping:1"})) << c.what;
  }
}

// A new message that starts inside a fragmented one is reported as a raw frame; the fragments of
// the message under way still make one message.
TEST(WsFrameObserver, AMessageStartedInsideAnotherIsARawFrame) {
  std::vector<std::string> seen;
  WsFrameObserver obs([&](const WsMessage& m) {
    seen.push_back(std::string(ws_kind_name(m.kind)) + ":" + std::to_string(m.payload_bytes));
  });
  obs.feed(frame(false, 1, 10, true) + frame(true, 2, 7, true) + frame(true, 0, 3, true) +
           frame(true, 1, 2, true));
  // The text message under way still adds up its fragments (10 + 3 = 13), and the following
  // "text:2" starts fresh.
  EXPECT_EQ(seen, (std::vector<std::string>{"frame:7", "text:13", "text:2"}));
}

TEST(WebSocketFrameLine, SizesByKind) {
  WsContext up{WsDirection::client_to_server, "https://api.example.com/ws"};
  WsContext down{WsDirection::server_to_client, "https://api.example.com:8443/ws"};
  // The host drops the port, and a close is logged with bytes=0 despite its 2-byte payload.
  EXPECT_EQ(websocket_frame_line(up, {WsMessage::Kind::text, 5, true}),
            "ws frame client->server api.example.com kind=text bytes=5");
  EXPECT_EQ(websocket_frame_line(down, {WsMessage::Kind::close, 2, false}),
            "ws frame server->client api.example.com kind=close bytes=0");
  // A raw frame is logged by wire size: 2 header + 2 extended length (200 ≥ 126) + 4 mask + 200 =
  // 208.
  EXPECT_EQ(websocket_frame_line(up, {WsMessage::Kind::frame, 200, true}),
            "ws frame client->server api.example.com kind=frame bytes=208");
  // An empty URI gives an empty host, leaving two spaces.
  EXPECT_EQ(websocket_frame_line(WsContext{WsDirection::server_to_client, ""},
                                 {WsMessage::Kind::ping, 3, false}),
            "ws frame server->client  kind=ping bytes=3");
  // The wire size is 2 + 125 = 127; at 126 the extended length adds 2, giving 130; 65536 needs
  // eight length bytes plus a 4-byte mask: 2 + 8 + 4 + 65536 = 65550.
  EXPECT_EQ(ws_frame_wire_size(125, false), 127u);
  EXPECT_EQ(ws_frame_wire_size(126, false), 130u);
  EXPECT_EQ(ws_frame_wire_size(65536, true), 65550u);
}

}  // namespace
}  // namespace qvn::proxy
