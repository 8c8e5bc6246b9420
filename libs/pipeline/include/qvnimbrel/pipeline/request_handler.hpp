// The proxy's request hook: admission and decoding, prompt assembly, the verdict (triage.hpp),
// the decision, its event and the reply.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/pipeline/body_decoding.hpp"
#include "qvnimbrel/pipeline/request_admission.hpp"
#include "qvnimbrel/pipeline/triage.hpp"
#include "qvnimbrel/proxy/hooks.hpp"

namespace qvn::pipeline {

struct ProxyHandler {
  events::EventStore events;
  std::shared_ptr<HandlerState> state;
  std::shared_ptr<const std::vector<std::string>> monitored_hosts;
  std::optional<std::vector<std::string>> unmonitored_override;
  std::shared_ptr<ToolsCache> tools;
  bool hold = false;
  bool metadata_only = false;
  // Bodies (raw or decoded) larger than this are not inspected.
  std::size_t body_cap = kDecodedBodyCap;

  bool should_intercept(std::string_view host) const;
  // The request hook: forward (possibly changed) or answer.
  proxy::Awaitable<proxy::Outcome> handle_proxied_request(proxy::ProxyRequest& request) const;
};

}  // namespace qvn::pipeline
