// The proxy run on its own runtime: signals, start-up, serving and revocation.
#include "proxy_run.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/ca/authority.hpp"
#include "qvnimbrel/ca/local_ca.hpp"
#include "qvnimbrel/classify/model.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/config/ports.hpp"
#include "qvnimbrel/config/saved_config.hpp"
#include "qvnimbrel/detect/vendors.hpp"
#include "qvnimbrel/guard/asio_scan.hpp"
#include "qvnimbrel/pipeline/local_servers.hpp"
#include "qvnimbrel/pipeline/request_handler.hpp"
#include "qvnimbrel/proxy/blocking_pool.hpp"
#include "qvnimbrel/proxy/memory_budget.hpp"
#include "qvnimbrel/proxy/server.hpp"
#include "qvnimbrel/proxy/websocket_observer.hpp"

namespace qvn::cli {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kModule = "qvnimbrel_transport::run";

// After a termination signal, the exchanges in flight get this long to finish before the
// connections still open are cut: enough for an Engine verdict and a short reply, and well
// inside the 5 s that `stop` and the test harnesses give the process before they kill it.
constexpr std::chrono::seconds kDrainBound{3};

void log_drain_cut() {
  log::warn(kModule, "connections still open when the drain ended were cut",
            {{"bound_s", std::to_string(kDrainBound.count())}});
}

// Drains the proxy, then stops the runtime. A named coroutine function rather than a capturing
// coroutine lambda (the g++ 12 rule in qvnimbrel/proxy/blocking_pool.hpp); the log line with
// its fields stands in a function of its own, as g++ 12 misplaced this frame's parameters
// when it was written in the branch.
proxy::Awaitable<void> drain_and_stop(std::shared_ptr<proxy::ProxyServer> server,
                                      asio::io_context& io) {
  const bool drained = co_await server->drain(kDrainBound);
  if (!drained) log_drain_cut();
  io.stop();
}

// The first outcome wins and ends the runtime; later ones are dropped. A signal that arrives
// while the proxy serves first drains it; anything else stops the runtime at once.
class RunEnd {
 public:
  explicit RunEnd(asio::io_context& io) : io_(io) {}

  void set(Result<ProxyEnd> outcome) {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_.emplace(std::move(outcome));
    io_.stop();
  }
  // A termination signal: the proxy that serves, if any, drains before the runtime stops.
  void signalled(std::string name) {
    std::shared_ptr<proxy::ProxyServer> server;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_.emplace(ProxyEnd{ProxyEnd::Kind::signal, std::move(name)});
      server = server_;
    }
    if (!server) {
      io_.stop();
      return;
    }
    asio::co_spawn(io_, drain_and_stop(std::move(server), io_), asio::detached);
  }
  // The proxy serves from now on; false when the run already ended.
  bool serving(std::shared_ptr<proxy::ProxyServer> server) {
    std::lock_guard lock(mutex_);
    if (outcome_) return false;
    server_ = std::move(server);
    return true;
  }
  bool decided() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }
  Result<ProxyEnd> take() {
    std::lock_guard lock(mutex_);
    if (!outcome_) return Error("proxy stopped serving without an error");
    return std::move(*outcome_);
  }

 private:
  asio::io_context& io_;
  mutable std::mutex mutex_;
  std::optional<Result<ProxyEnd>> outcome_;
  std::shared_ptr<proxy::ProxyServer> server_;
};

std::uint16_t listen_port(std::string_view listen) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned value = 0;
  for (char c : listen.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

std::string_view signal_name(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      break;
  }
  return "SIGINT";
}

// Installs the termination signals; completes `end` when one arrives. A SIGTERM or SIGHUP
// handler that cannot be installed leaves the waiter without an end; a SIGINT one that
// cannot counts as SIGINT received.
void wait_for_shutdown_signal(asio::signal_set& signals, std::shared_ptr<RunEnd> end) {
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    log::error(kModule, "could not install SIGTERM handler", {{"error", ec.message()}});
    return;
  }
  signals.add(SIGHUP, ec);
  if (ec) {
    log::error(kModule, "could not install SIGHUP handler", {{"error", ec.message()}});
    return;
  }
  signals.add(SIGINT, ec);
  if (ec) {
    end->set(ProxyEnd{ProxyEnd::Kind::signal, "SIGINT"});
    return;
  }
  signals.async_wait([end](const boost::system::error_code& error, int number) {
    if (error) return;
    end->signalled(std::string(signal_name(number)));
  });
}

}  // namespace

std::optional<std::uint64_t> env_count(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::uint64_t n = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return n;
}

namespace {

std::vector<std::string> lower_hosts(std::vector<std::string> hosts) {
  for (auto& h : hosts) h = text::ascii_lower(h);
  return hosts;
}

// A named coroutine function rather than a capturing coroutine lambda (the g++ 12 rule in
// qvnimbrel/proxy/blocking_pool.hpp).
proxy::Awaitable<void> serve_until_end(std::shared_ptr<proxy::ProxyServer> server,
                                       std::shared_ptr<RunEnd> end) {
  auto served = co_await server->serve();
  if (!served) {
    end->set(Error("proxy run: " + served.error().message, served.error().os_code));
  } else {
    end->set(Error("proxy stopped serving without an error"));
  }
}

// The local CA (made on its first use) and the authority that issues leaves from it.
proxy::Awaitable<Result<std::shared_ptr<ca::InterceptionAuthority>>> load_authority() {
  auto local_ca = co_await proxy::offload([] { return ca::ensure_default_ca(); });
  if (!local_ca) co_return local_ca.error();
  co_return ca::load_mitm_authority(local_ca->cert_pem, local_ca->key_pem);
}

// What every request shares: the Engine client with the disclosure mode, Triage's classifier
// (loaded only when Triage is on), drift samples of prompts allowed on the device (only when
// Triage escalates and a sample rate is set) and background scans of device findings.
std::shared_ptr<pipeline::HandlerState> handler_state(
    const ProxyRunOptions& options, asio::any_io_executor executor, const events::EventStore& store,
    const pipeline::DisclosureClient& disclosure) {
  auto state = std::make_shared<pipeline::HandlerState>(disclosure);
  state->triage = options.triage;
  if (options.triage != config::TriageMode::off) {
    if (auto loaded = classify::load_classifier(classify::builtin_model_document())) {
      state->model = std::make_shared<const classify::Classifier>(std::move(*loaded));
    }
  }
  if (options.sample_rate > 0 && options.triage == config::TriageMode::escalate) {
    state->drift_sampler = pipeline::make_drift_sampler(executor, store, disclosure);
  }
  state->drift_every = pipeline::drift_interval(options.sample_rate);
  state->background_scanner = pipeline::make_background_scanner(executor, disclosure);
  return state;
}

// The request hook's handler for the monitored hosts, with the tools file of the state
// directory.
std::shared_ptr<pipeline::ProxyHandler> request_handler(
    const ProxyRunOptions& options, std::shared_ptr<pipeline::HandlerState> state,
    const events::EventStore& store, const std::vector<std::string>& hosts) {
  auto handler = std::make_shared<pipeline::ProxyHandler>();
  handler->events = store;
  handler->state = std::move(state);
  handler->monitored_hosts = std::make_shared<const std::vector<std::string>>(lower_hosts(hosts));
  handler->tools = std::make_shared<pipeline::ToolsCache>(config::state_dir() / "tools.json");
  handler->hold = options.hold;
  handler->metadata_only = options.metadata_only;
  if (options.inspection_limit > 0) handler->body_cap = options.inspection_limit;
  return handler;
}

// Says at start which settings change what happens to a prompt.
void log_start_notices(const ProxyRunOptions& options) {
  if (options.hold) {
    log::info(kModule,
              "on_engine_unreachable = hold: prompts to monitored hosts are held while the Engine "
              "cannot be reached");
  }
  if (options.metadata_only) {
    log::info(kModule,
              "disclosure = metadata_only: the Engine is sent no prompt content; the Triage "
              "setting is local and an on-device detection redacts rather than blocks");
  }
}

// The proxy engine's settings: the handler decides which hosts are intercepted and what happens
// to their requests; WebSocket frames are logged.
proxy::ProxyConfig proxy_config(const ProxyRunOptions& options,
                                std::shared_ptr<const ca::InterceptionAuthority> authority,
                                std::shared_ptr<pipeline::ProxyHandler> handler) {
  proxy::ProxyConfig config;
  config.listen = options.listen;
  config.authority = std::move(authority);
  config.should_intercept = [handler](std::string_view host) {
    return handler->should_intercept(host);
  };
  config.on_request = [handler](proxy::ProxyRequest& request) {
    return handler->handle_proxied_request(request);
  };
  config.on_websocket = [](const proxy::WsContext& context, const proxy::WsMessage& message) {
    proxy::log_websocket_frame(context, message);
  };
  config.body_budget =
      std::make_shared<proxy::MemoryBudget>(options.body_memory, options.body_memory_wait);
  return config;
}

// Sets up the run and serves until the proxy fails or the Engine rejects the device's
// credential; the first failure of the set-up ends the run with its error.
proxy::Awaitable<void> run_proxy(ProxyRunOptions options, asio::io_context& io,
                                 std::shared_ptr<RunEnd> end) {
  auto authority = co_await load_authority();
  if (!authority) {
    end->set(authority.error());
    co_return;
  }
  const events::EventStore store{config::state_dir() / "events.db", 2000};
  // The store's writer connection is opened before the first client can take descriptors,
  // so that events are still stored when the proxy runs short of them.
  co_await proxy::offload([&store] { events::open_event_writer(store); });
  guard::EngineClient engine(options.engine_url, options.api_key);
  const pipeline::DisclosureClient disclosure{engine, options.metadata_only};
  auto state = handler_state(options, io.get_executor(), store, disclosure);
  log_start_notices(options);
  const std::vector<std::string> hosts = detect::vendor_hosts();
  auto handler = request_handler(options, std::move(state), store, hosts);

  // The PAC server and the extension endpoint start first, and get to bind their ports
  // before the proxy binds its own.
  const std::uint32_t uid = config::current_uid();
  const config::AgentPorts agent = config::agent_ports(uid);
  const pipeline::ServerPorts ports{uid, listen_port(options.listen), agent.pac, agent.extension};
  pipeline::spawn_local_servers(io, ports, hosts, store);
  co_await asio::post(io.get_executor(), asio::use_awaitable);

  auto bound = proxy::ProxyServer::bind(io, proxy_config(options, *authority, handler));
  if (!bound) {
    // A socket error is the bind of the serving loop; anything else is the framework's set-up.
    const Error& error = bound.error();
    end->set(Error((error.os_code != 0 ? "proxy run: " : "proxy build: ") + error.message,
                   error.os_code));
    co_return;
  }
  std::shared_ptr<proxy::ProxyServer> server(std::move(*bound));
  if (!end->serving(server)) co_return;
  asio::co_spawn(io, serve_until_end(server, end), asio::detached);

  // Serving goes on until the Engine rejects the credential: then the run ends as revoked.
  auto [ec] = co_await guard::async_wait_credential_rejected(engine.credential_rejected(),
                                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The sign-out that follows drops the saved key only when it is the refused one: a
  // different saved key is kept, and the line says so rather than promise a sign-in.
  const bool other_key_saved = co_await proxy::offload([&options] {
    const auto saved = config::load_config(config::config_path()).api_key;
    return saved.has_value() && !config::same_api_key(*saved, options.api_key);
  });
  end->set(ProxyEnd{ProxyEnd::Kind::revoked, {}});
  server->stop();
  if (other_key_saved) {
    log::error(kModule,
               "the engine refused this proxy's API key — stopping interception; the different "
               "API key saved in config.json will be kept");
  } else {
    log::error(kModule,
               "this device has been revoked — stopping interception; the local credential will "
               "be dropped and the app will ask for sign-in");
  }
}

// `start` hands the saved key to its child through the environment: a key that is the one
// in config.json is named as that saved key, whatever carried it here.
std::string api_key_origin(const config::EffectiveConfig& settings) {
  const auto source = settings.sources[config::Setting::api_key];
  const auto saved = config::load_config(config::config_path()).api_key;
  if (source == config::SettingSource::saved ||
      (settings.api_key && saved && config::same_api_key(*saved, *settings.api_key))) {
    return "the API key saved in config.json when the proxy started";
  }
  if (source == config::SettingSource::flag) return "the API key from --api-key";
  return "the API key from QUORVEL_API_KEY";
}

}  // namespace

ProxyRunOptions proxy_run_options(const config::EffectiveConfig& settings, std::string listen) {
  ProxyRunOptions options;
  options.listen = std::move(listen);
  options.engine_url = settings.engine_url;
  options.api_key = settings.api_key.value_or("");
  options.api_key_origin = api_key_origin(settings);
  options.sample_rate = settings.local_sample_rate;
  options.hold = settings.hold_on_unreachable;
  options.metadata_only = settings.disclosure == config::Disclosure::metadata_only;
  // Under metadata_only the Engine is sent no content, so Triage runs locally.
  options.triage = options.metadata_only ? config::TriageMode::local : settings.triage;
  options.body_memory = proxy::default_body_budget();
  if (auto mib = env_count("QVNIMBREL_BODY_MEMORY_MIB"); mib && *mib > 0 && *mib < (1u << 30)) {
    options.body_memory = static_cast<std::size_t>(*mib) << 20;
  }
  apply_test_limits(options);
  return options;
}

Result<ProxyEnd> run_proxy_process(const ProxyRunOptions& options) {
  proxy::raise_open_file_limit();
  // A signal drains the proxy first (RunEnd::signalled). The runtime is then left to the end of
  // the process on purpose: tasks still suspended in it (connections cut at the bound, Engine
  // calls, background scans) are abandoned, never resumed or destroyed.
  auto* io = new asio::io_context();
  auto end = std::make_shared<RunEnd>(*io);
  auto* signals = new asio::signal_set(*io);
  wait_for_shutdown_signal(*signals, end);
  if (!end->decided()) {
    asio::co_spawn(*io, run_proxy(options, *io, end), asio::detached);
    proxy::run_io_threads(*io, 0);
  }
  return end->take();
}

}  // namespace qvn::cli
