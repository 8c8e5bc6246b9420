// `qvnimbrel demo`: proxy-only start, the test browser, then a live feed of decisions.
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "commands.hpp"
#include "console.hpp"
#include "demo_feed.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "socket_address.hpp"

namespace qvn::cli {

Result<void> demo_command(const std::string& url) {
  // The current user's derived proxy port on the IPv4 loopback address.
  const SocketAddress proxy_at =
      SocketAddress::loopback_v4(config::agent_ports(config::current_uid()).proxy);
  // Only a listener belonging to this same user counts as a running proxy; otherwise the demo
  // performs a proxy-only start itself.
  if (probe_tcp(proxy_at).own_user()) {
    out_line("Proxy already running on " + proxy_at.text() + " — reusing it.");
  } else {
    if (auto started = start_command(std::nullopt, true); !started) return started.error();
    // Waits a fixed 800 ms after the fresh start before the browser is launched against the proxy.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  if (auto browser = test_browser_command(url); !browser) return browser.error();

  const events::EventStore store{config::state_dir() / "events.db", 2000};
  // Starts from the newest stored event, so only decisions made after the demo began are printed.
  std::int64_t last_id = 0;
  if (auto newest = events::recent_events(store, std::nullopt, 1); !newest.empty())
    last_id = newest.front().id;

  out_line("");
  out_line("── live detections ──  type a prompt in the test window (Ctrl-C to stop)");
  out_line("   when done:  qvnimbrel stop");
  out_line("");
  // Polls once a second and never returns normally; the feed ends with the process, for example on
  // Ctrl-C.
  while (true) {
    auto rows = events::recent_events(store, std::nullopt, 50);
    // The loop treats the front of recent_events as the newest row, so walking in reverse prints
    // oldest first. Advancing last_id ensures each event is printed only once.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->id <= last_id) continue;
      for (const auto& line : feed_lines(*it)) out_line(line);
      last_id = it->id;
    }
    // Reap the browser (and a proxy child that ended) so no zombie piles up.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace qvn::cli
