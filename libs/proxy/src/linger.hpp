// The closing of a client connection whose client may still be sending its request: an answer
// given before the request's body was read to its end (a refusal, an answer of the hook, an
// upstream's early reply). Closing the socket at once with bytes of the client unread makes
// the kernel reset the connection, and the client, busy sending, sees the reset rather than
// the answer. So our side ends first (the client reads the answer and then the end of the
// connection), and what the client still sends is read and dropped until it ends its side
// too, for a bounded time and size; a client that sends on past either bound is cut.
#pragma once

#include <chrono>
#include <cstdint>

#include "stream_io.hpp"

namespace qvn::proxy {

// How long, and how much, a closing connection reads and drops of what its client still sends.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::uint64_t kLingerBytes = 64 * 1024 * 1024;

// Ends our side of `client` (after the TLS close_notify, when TLS runs over it) and reads and
// drops what the client sends until it ends its side or a bound is reached. The socket closes
// with its owner. A drain that cuts the connection meanwhile ends the wait at once.
Awaitable<void> close_lingering(PlainStream& client);

}  // namespace qvn::proxy
