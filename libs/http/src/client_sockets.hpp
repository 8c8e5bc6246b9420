// The sockets the HTTP client opens, across every multi handle of the process, so that the
// connection libcurl is about to send a request on can be found again by its addresses and
// looked at before the request leaves.
//
// libcurl (7.88) reuses a kept HTTP/1.1 connection that has unread bytes waiting on it: bytes
// a server sent after its reply (a stray second reply, say) are then read as the answer to the
// next request on that connection, and every later answer shifts by one. Before a request goes
// out on a kept connection, the exchange asks here whether the connection became readable
// while it was idle; such a connection is shut down and the request is sent on a fresh one.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace qvn::http::detail {

// libcurl's open and close callbacks (CURLOPT_OPENSOCKETFUNCTION, CURLOPT_CLOSESOCKETFUNCTION):
// every socket is opened close-on-exec and known here until it is closed.
curl_socket_t open_client_socket(void*, curlsocktype, curl_sockaddr* address);
int close_client_socket(void*, curl_socket_t fd);

// Where a connection runs, as libcurl names it to CURLOPT_PREREQFUNCTION.
struct ConnectionAddresses {
  const char* local_ip;
  int local_port;
  const char* peer_ip;
  int peer_port;
};

// One exchange's hold on the connection it sends on. An HTTP/2 connection carries several
// exchanges at once; one that another exchange holds is in use, not idle.
class ConnectionClaim {
 public:
  ConnectionClaim() = default;
  ~ConnectionClaim() { release(); }
  ConnectionClaim(const ConnectionClaim&) = delete;
  ConnectionClaim& operator=(const ConnectionClaim&) = delete;

  // Holds the connection at `where` (letting go of any held before). False when no socket of
  // the client runs there.
  bool take(const ConnectionAddresses& where);
  void release();

  // Whether another exchange held the connection when it was taken.
  bool shared() const { return shared_; }
  // Whether the held connection has bytes (or its end) waiting that no request asked for.
  bool has_unread_input() const;
  // Ends the held connection for good: what is waiting is discarded and both directions are
  // shut, so that libcurl finds it dead and closes it rather than keep it for another request.
  void discard_connection() const;

 private:
  int fd_ = -1;
  std::uint64_t serial_ = 0;
  bool shared_ = false;
};

}  // namespace qvn::http::detail
