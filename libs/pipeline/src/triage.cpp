// Triage on the device, the Engine scan through the disclosure rules, drift samples and
// background scans.
#include "qvnimbrel/pipeline/triage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/classify/score.hpp"
#include "qvnimbrel/detect/threats.hpp"
#include "qvnimbrel/guard/asio_scan.hpp"
#include "qvnimbrel/pipeline/decision.hpp"
#include "qvnimbrel/proxy/blocking_pool.hpp"

namespace qvn::pipeline {
namespace asio = boost::asio;

namespace {

// The same module tag as the request hook, so triage and drift records are logged under the
// proxy's name.
constexpr std::string_view kModule = "qvnimbrel_transport::proxy";
// Bodies and texts above this size are worked on in the blocking pool.
constexpr std::size_t kInlineWorkLimit = 64 * 1024;

// Asks the Engine about a prompt the device already allowed, and records an error log and a drift
// event only when the Engine would have redacted or blocked it. All arguments are taken by value,
// so the detached coroutine owns them once spawned.
proxy::Awaitable<void> drift_sample(events::EventStore store, DisclosureClient client,
                                    std::vector<detect::PromptItem> items,
                                    std::vector<detect::DeviceFinding> findings, double score) {
  guard::GuardVerdict verdict = co_await scan_with_disclosure(client, items, {}, findings);
  // An empty optional compares unequal to both decisions, so an Engine verdict with no decision
  // counts as a sample that agreed.
  const std::optional<Decision> engine = engine_decision(verdict);
  if (engine == Decision::redact || engine == Decision::block) {
    std::optional<std::string_view> type, detail;
    if (verdict.threat_type) type = *verdict.threat_type;
    if (verdict.detail) detail = *verdict.detail;
    const std::string phrase = detect::threat_phrase(type, detail);
    log::error(kModule,
               "qvnimbrel_local_false_allow: the on-device pre-filter allowed a prompt the engine "
               "would have " +
                   verdict.decision + " — drift/miscalibration signal",
               {{"local_score", score}, {"engine_decision", verdict.decision}, {"threat", phrase}});
    events::Event event = drift_event(verdict.decision, phrase, items, score);
    // The insert blocks, so it runs in the pool; the captured store and event live in this
    // coroutine's frame for as long as it waits.
    co_await proxy::offload([&store, &event] { events::insert_event(store, event); });
  } else {
    log::debug(kModule, "qvnimbrel_local_drift_sample_ok", {{"local_score", score}});
  }
}

// Named coroutine functions, not capturing coroutine lambdas (the g++ 12 rule in
// qvnimbrel/proxy/blocking_pool.hpp).
proxy::Awaitable<void> background_scan(DisclosureClient client,
                                       std::vector<detect::DeviceFinding> findings) {
  (void)co_await scan_with_disclosure(client, {}, {}, std::move(findings));
}

// Copies its store and client into each spawned sample, so a sample does not depend on the sampler
// once started.
class AsioDriftSampler final : public DriftSampler {
 public:
  AsioDriftSampler(asio::any_io_executor executor, events::EventStore store,
                   DisclosureClient client)
      : executor_(std::move(executor)), store_(std::move(store)), client_(std::move(client)) {}

  void spawn_drift_sample(std::vector<detect::PromptItem> items,
                          std::vector<detect::DeviceFinding> findings, double score) override {
    // Detached: the caller does not wait for the sample, and the prompt's own verdict never
    // depends on it.
    asio::co_spawn(executor_,
                   drift_sample(store_, client_, std::move(items), std::move(findings), score),
                   asio::detached);
  }

 private:
  asio::any_io_executor executor_;
  events::EventStore store_;
  DisclosureClient client_;
};

// Starts Engine scans of on-device findings that are not awaited, for prompts decided locally.
class AsioBackgroundScanner final : public BackgroundScanner {
 public:
  AsioBackgroundScanner(asio::any_io_executor executor, DisclosureClient client)
      : executor_(std::move(executor)), client_(std::move(client)) {}

  void spawn_background_scan(std::vector<detect::DeviceFinding> findings) override {
    asio::co_spawn(executor_, background_scan(client_, std::move(findings)), asio::detached);
  }

 private:
  asio::any_io_executor executor_;
  DisclosureClient client_;
};

// A background scan starts only when there are findings and a scanner is configured; the score is
// narrowed to 32 bits, the width every verdict carries.
guard::GuardVerdict mark_local_verdict(HandlerState& state, guard::GuardVerdict verdict,
                                       const std::vector<detect::DeviceFinding>& findings,
                                       double score) {
  if (!findings.empty() && state.background_scanner) {
    state.background_scanner->spawn_background_scan(findings);
  }
  verdict.decided_on_device = true;
  verdict.local_score = static_cast<float>(score);
  return verdict;
}

}  // namespace

std::shared_ptr<DriftSampler> make_drift_sampler(asio::any_io_executor executor,
                                                 events::EventStore store,
                                                 DisclosureClient client) {
  return std::make_shared<AsioDriftSampler>(std::move(executor), std::move(store),
                                            std::move(client));
}

std::shared_ptr<BackgroundScanner> make_background_scanner(asio::any_io_executor executor,
                                                           DisclosureClient client) {
  return std::make_shared<AsioBackgroundScanner>(std::move(executor), std::move(client));
}

// Turns a sampling rate into "every Nth allowed prompt": a rate of 0.1 gives 10 and 0.3 gives
// round(3.33) = 3. A rate outside (0, 1], NaN included, gives 0, which disables sampling. A rate
// so small that 1/rate passes the 64-bit range gives the largest interval.
std::uint64_t drift_interval(double rate) {
  if (!(rate > 0.0) || rate > 1.0) return 0;
  const double n = std::round(1.0 / rate);
  std::uint64_t every;
  if (!(n > 0.0)) {
    every = 0;
  } else if (n >= 18446744073709551615.0) {
    every = std::numeric_limits<std::uint64_t>::max();
  } else {
    every = static_cast<std::uint64_t>(n);
  }
  return every == 0 ? 1 : every;
}

// The fixed verdict for a prompt the local classifier blocks on its own.
guard::GuardVerdict local_block_verdict() {
  guard::GuardVerdict v;
  v.decision = "block";
  v.threat_type = "policy_violation";
  v.threats = {"policy_violation"};
  v.detail = "on-device classifier flagged this as high-risk";
  return v;
}

// The Engine never saw the content, so its verdict is not used as a decision: the prompt is
// allowed with the Engine's event id, or stopped when the credential was refused. A gap is
// recorded when content was withheld.
guard::GuardVerdict withheld_verdict(const guard::GuardVerdict& engine, bool content_withheld) {
  guard::GuardVerdict v = guard::fail_open_verdict();
  v.event_id = engine.event_id;
  // A refused credential stops the proxy whatever was withheld: the prompt is not sent.
  if (engine.credential_rejected) v = guard::credential_rejected_verdict();
  if (content_withheld) {
    v.unscanned.push_back({-1, "withheld_by_disclosure", "withheld_by_disclosure"});
  }
  return v;
}

// Without metadata-only mode the Engine gets items, media and findings. With it, only the findings
// are sent and the reply passes through withheld_verdict.
proxy::Awaitable<guard::GuardVerdict> scan_with_disclosure(
    const DisclosureClient& client, std::span<const detect::PromptItem> items,
    std::span<const guard::MediaPart> media, std::vector<detect::DeviceFinding> findings) {
  if (!client.metadata_only) {
    co_return co_await guard::async_scan(client.engine, items, media, findings,
                                         asio::use_awaitable);
  }
  // Nothing is reported as withheld when the prompt had no items or media to withhold.
  const bool withheld = !items.empty() || !media.empty();
  guard::GuardVerdict engine = co_await guard::async_scan(
      client.engine, std::span<const detect::PromptItem>(), std::span<const guard::MediaPart>(),
      findings, asio::use_awaitable);
  co_return withheld_verdict(engine, withheld);
}

// Prompts go to the Engine when there is no model, when they carry media, or when triage is off.
// Otherwise the masked text is scored. In escalate mode, a low score is allowed on the device and
// anything else goes to the Engine. In local mode the Engine is never asked.
proxy::Awaitable<guard::GuardVerdict> decide_prompt(HandlerState& state,
                                                    const AssembledPrompt& prompt) {
  auto ask_engine = [&]() {
    return scan_with_disclosure(state.client, prompt.masked_items, prompt.media,
                                prompt.device_findings);
  };
  if (!state.model || prompt.has_media()) co_return co_await ask_engine();
  if (state.triage == config::TriageMode::off) co_return co_await ask_engine();

  // One text is scored where it lies; more are joined first.
  const std::vector<std::string_view> masked_texts = non_blank_texts(prompt.masked_items);
  // A single text is scored as a view into the prompt with no copy; only zero or several texts
  // build a joined string.
  std::string joined;
  if (masked_texts.size() != 1) joined = join_texts(masked_texts);
  const std::string_view masked = masked_texts.size() == 1 ? masked_texts.front() : joined;
  const classify::Classifier& model = *state.model;
  double score;
  // Scoring a large text takes long enough to be moved off the event loop, with the same 64 KiB
  // threshold as the request hook.
  if (masked.size() > kInlineWorkLimit) {
    score = co_await proxy::offload([&] { return classify::classifier_score(model, masked); });
  } else {
    score = classify::classifier_score(model, masked);
  }

  if (state.triage == config::TriageMode::escalate) {
    if (score < model.allow_below) {
      if (state.drift_every > 0 && state.drift_sampler) {
        // Only prompts allowed below the threshold are counted. With drift_every 10, the 10th,
        // 20th and later allowed prompts are each sampled.
        const std::uint64_t n = state.drift_counter.fetch_add(1) + 1;
        if (n % state.drift_every == 0) {
          // The sample carries the score as every verdict does (32-bit), widened again, so
          // its drift event records the same value as the prompt's own event.
          const float local_score = static_cast<float>(score);
          state.drift_sampler->spawn_drift_sample(prompt.masked_items, prompt.device_findings,
                                                  static_cast<double>(local_score));
          // The findings travel with the drift sample, so this path starts no separate background
          // scan.
          guard::GuardVerdict v = guard::fail_open_verdict();
          v.decided_on_device = true;
          v.local_score = local_score;
          co_return v;
        }
      }
      co_return mark_local_verdict(state, guard::fail_open_verdict(), prompt.device_findings,
                                   score);
    }
    co_return co_await ask_engine();
  }

  // Local: the Engine is not asked.
  guard::GuardVerdict v = score > model.block_above && !(score < model.allow_below)
                              ? local_block_verdict()
                              : guard::fail_open_verdict();
  // A score blocks only when it is above block_above and not below allow_below. With allow_below
  // 0.3 and block_above 0.2, a score of 0.25 is allowed.
  co_return mark_local_verdict(state, std::move(v), prompt.device_findings, score);
}

}  // namespace qvn::pipeline
