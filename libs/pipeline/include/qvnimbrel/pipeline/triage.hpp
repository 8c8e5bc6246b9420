// Triage on the device and the Engine scan through the disclosure rules: the verdict of an
// inspected prompt, and the drift samples and background scans that go with it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qvnimbrel/classify/model.hpp"
#include "qvnimbrel/config/effective_config.hpp"
#include "qvnimbrel/detect/prompt_items.hpp"
#include "qvnimbrel/events/events_store.hpp"
#include "qvnimbrel/guard/engine_client.hpp"
#include "qvnimbrel/pipeline/prompt_assembly.hpp"
#include "qvnimbrel/proxy/awaitable.hpp"

namespace qvn::pipeline {

// An Engine client together with the disclosure mode that decides what it may be sent.
struct DisclosureClient {
  guard::EngineClient engine;
  bool metadata_only = false;
};

// Re-asks the Engine in the background about a prompt allowed on the device.
class DriftSampler {
 public:
  virtual ~DriftSampler() = default;
  virtual void spawn_drift_sample(std::vector<detect::PromptItem> items,
                                  std::vector<detect::DeviceFinding> findings, double score) = 0;
};

// Reports the device findings of a prompt decided on the device, as counts only.
class BackgroundScanner {
 public:
  virtual ~BackgroundScanner() = default;
  virtual void spawn_background_scan(std::vector<detect::DeviceFinding> findings) = 0;
};

std::shared_ptr<DriftSampler> make_drift_sampler(boost::asio::any_io_executor executor,
                                                 events::EventStore store, DisclosureClient client);
std::shared_ptr<BackgroundScanner> make_background_scanner(boost::asio::any_io_executor executor,
                                                           DisclosureClient client);

// Shared by every request of a run; read-only except the drift counter.
struct HandlerState {
  explicit HandlerState(DisclosureClient c) : client(std::move(c)) {}

  DisclosureClient client;  // the request's own scans
  std::shared_ptr<const classify::Classifier> model;
  std::uint64_t drift_every = 0;
  std::atomic<std::uint64_t> drift_counter{0};
  std::shared_ptr<DriftSampler> drift_sampler;
  std::shared_ptr<BackgroundScanner> background_scanner;
  config::TriageMode triage = config::TriageMode::off;
};

// N = 1/r rounded half away from zero, at least 1, for 0 < r <= 1; else 0 (never).
std::uint64_t drift_interval(double rate);

// The verdict of a prompt the classifier finds high-risk.
guard::GuardVerdict local_block_verdict();

// What a metadata_only scan returns whatever the Engine said: allow with the Engine's event
// id, and the part "withheld_by_disclosure" when content was left out. A refused credential
// is carried (with its part "signed_out"), for the proxy stops then and sends nothing more.
guard::GuardVerdict withheld_verdict(const guard::GuardVerdict& engine, bool content_withheld);

// The items and media must outlive the returned operation (the caller awaits it).
proxy::Awaitable<guard::GuardVerdict> scan_with_disclosure(
    const DisclosureClient& client, std::span<const detect::PromptItem> items,
    std::span<const guard::MediaPart> media, std::vector<detect::DeviceFinding> findings);

// Triage on the device or the Engine's verdict for an inspected prompt.
proxy::Awaitable<guard::GuardVerdict> decide_prompt(HandlerState& state,
                                                    const AssembledPrompt& prompt);

}  // namespace qvn::pipeline
