// The proxy's request hook, in the order a request meets it: admission, reading and decoding
// the body, the verdict and the fold, then the event and the reply.
#include "qvnimbrel/pipeline/request_handler.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/pipeline/body_room.hpp"
#include "qvnimbrel/pipeline/decision.hpp"
#include "qvnimbrel/proxy/blocking_pool.hpp"

namespace qvn::pipeline {

namespace {

constexpr std::string_view kModule = "qvnimbrel_transport::proxy";
// Bodies and texts above this size are worked on in the blocking pool.
constexpr std::size_t kInlineWorkLimit = 64 * 1024;
// Bodies up to this size that carry no document are assembled on the connection's thread.
constexpr std::size_t kInlineAssemblyLimit = 16 * 1024;
// Bodies from this size on are worked on in the pool's large lane, apart from small prompts.
constexpr std::size_t kLargeBody = 1024 * 1024;

// How long a client is asked to wait before it sends a body again that found no memory.
constexpr std::string_view kRetryAfterSeconds = "5";

// Why a body went on unscanned, in its event's `unscanned` list.
constexpr std::string_view kUnscannedTooLarge =
    "the request body is larger than the inspection limit";
constexpr std::string_view kUnscannedDecodesTooLarge =
    "the request body is larger than the inspection limit once decoded";

proxy::Lane lane_for(std::size_t bytes) {
  return bytes >= kLargeBody ? proxy::Lane::large : proxy::Lane::regular;
}

// The lane of a decode is the one its output needs: a few KiB of zstd, brotli or stacked
// codings can decode to the inspection limit, so only a single gzip or deflate coding, which
// expands at most about 1032 times, can stay on the regular lane, and only when small.
proxy::Lane decode_lane(const std::vector<Coding>& codings, std::size_t coded_bytes) {
  return lane_for(std::max(coded_bytes, most_decoded(codings, coded_bytes)));
}

// A step either goes on with its result or ends the request with an outcome.
template <class T>
using Step = std::variant<T, proxy::Outcome>;

// A request admitted for inspection.
struct Admitted {
  std::string host;
  std::string path;
  // Set when the body is coded and has to be decoded.
  std::optional<std::vector<Coding>> codings;
  // The header fields as received, for a request that ends up forwarded unchanged.
  std::optional<proxy::Headers> received_headers;
};

std::string gaps_text(const std::vector<std::string>& gaps) {
  std::string out = "[";
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (i > 0) out += ", ";
    out += gaps[i];
  }
  return out + "]";
}

proxy::Forward forward_body(std::string body) {
  proxy::Forward forward;
  forward.body = std::move(body);
  return forward;
}

// The body under inspection: the bytes the core read, looked at where the core holds them
// while the hook runs, or the body decoded from them.
struct InspectedBody {
  std::string_view read;
  std::optional<std::string> decoded;

  std::string_view bytes() const { return decoded ? std::string_view(*decoded) : read; }
};

// Sends the inspected body on unchanged: the decoded body in place of the coded one, else the
// bytes the core read and holds (an empty body is given as the hook's own, so that it goes
// out with its "Content-Length: 0" as any body the hook gives).
proxy::Forward forward_inspected(InspectedBody& body) {
  if (body.decoded) return forward_body(std::move(*body.decoded));
  if (body.read.empty()) return forward_body(std::string());
  return proxy::Forward{};
}

proxy::Answer status_answer(int status) {
  proxy::Response r;
  r.status = status;
  return proxy::Answer{std::move(r)};
}

// A body that found no room in the body memory budget in time: the client may send it again.
proxy::Answer over_budget_answer(const Admitted& admitted) {
  log::warn(kModule,
            "no memory for this request body within the body memory budget in time — it was "
            "not sent; the client was asked to retry",
            {{"host", admitted.host}, {"path", admitted.path}});
  proxy::Response r;
  r.status = 503;
  r.headers.add("retry-after", std::string(kRetryAfterSeconds));
  r.headers.add("content-type", "application/json");
  r.body = R"({"error":"too many large request bodies at once; retry shortly"})";
  return proxy::Answer{std::move(r)};
}

// A request that is not inspected goes on decoded, its body undone as it streams. The
// decoders' room, sized from the window the first header declares, is taken from the body
// memory budget by the core before they are made, and given back once the body has been
// decoded; with no room in time the client may send the request again.
proxy::Outcome forward_decoded(const Admitted& admitted) {
  if (!admitted.codings) return proxy::Forward{};
  proxy::Forward forward;
  forward.transform = make_decoding_transform(*admitted.codings);
  return forward;
}

// What the hook returns for a request that the drain answered 503 while it worked: that answer
// was final, so the core drops this outcome, and the hook records nothing.
proxy::Outcome refused_meanwhile() {
  return proxy::Forward{};
}

// Resumes once the row is written: the writer thread holds no pool thread while it commits.
proxy::Awaitable<void> store_event(const events::EventStore& store, const events::Event& event) {
  co_await proxy::await_resume_call([&store, &event](std::function<void()> resume) {
    events::insert_event_async(store, event, std::move(resume));
  });
}

// A body that cannot be inspected goes on as it came, with an event that says why: the
// organisation sees every prompt that left unscanned, not only the local log.
proxy::Awaitable<proxy::Outcome> forward_unscanned(const ProxyHandler& handler,
                                                   proxy::ProxyRequest& request, Admitted& admitted,
                                                   std::string_view why) {
  if (!request.mark_decided()) co_return refused_meanwhile();
  proxy::RequestHead& head = request.head;
  if (admitted.received_headers) head.headers = std::move(*admitted.received_headers);
  events::Event event = events::default_event();
  event.decision = std::string(events::decision_text(Decision::allow));
  event.host = admitted.host;
  event.app = app_label_for_host(admitted.host);
  event.tier = std::string(classify_tier(admitted.host, admitted.path));
  event.path = admitted.path;
  event.unscanned.emplace_back(why);
  event.resolution = "local-allow";
  co_await store_event(handler.events, event);
  co_return proxy::Forward{};  // the bytes the core read go on as they came
}

// The tools the user chose not to monitor: the test override, the cached tools file, or the
// file read again off the event loop.
proxy::Awaitable<std::shared_ptr<const std::vector<std::string>>> unmonitored_tools(
    const ProxyHandler& handler) {
  if (handler.unmonitored_override) {
    co_return std::make_shared<const std::vector<std::string>>(*handler.unmonitored_override);
  }
  auto unmonitored = handler.tools->fresh();
  if (!unmonitored) {
    // Only trivially destructible captures (the g++ 12 rule in
    // qvnimbrel/proxy/blocking_pool.hpp).
    ToolsCache* cache = handler.tools.get();
    unmonitored = co_await proxy::offload([cache] { return cache->refresh(); });
  }
  co_return unmonitored;
}

// Which requests are inspected: POSTs to monitored hosts in an encoding we can decode, from a
// tool that is monitored, to a path that is not telemetry. The others go on unchanged.
proxy::Awaitable<Step<Admitted>> admit(const ProxyHandler& handler, proxy::ProxyRequest& request) {
  proxy::RequestHead& head = request.head;
  if (head.method != "POST") co_return proxy::Forward{};
  std::string host = request_host(head);
  if (!handler.should_intercept(host)) co_return proxy::Forward{};
  if (!content_encoding_supported(head.headers)) {
    log::error(kModule,
               "unsupported content-encoding — THIS REQUEST WAS NOT SCANNED; forwarding unchanged",
               {{"host", host},
                {"encoding", std::string(head.headers.get("Content-Encoding").value_or(""))}});
    co_return proxy::Forward{};
  }

  Admitted admitted;
  if (head.headers.contains("Content-Encoding")) {
    const bool empty_body =
        head.headers.get("Content-Length") == std::optional<std::string_view>("0");
    if (!empty_body) {
      auto parsed = parse_content_codings(head.headers);
      if (!parsed) {
        log::error(kModule, "request body decode failed after an accepted encoding",
                   {{"error", parsed.error().message}});
        co_return proxy::Answer{decode_failure_response()};
      }
      admitted.received_headers = head.headers;
      head.headers.remove("Content-Encoding");
      admitted.codings = std::move(*parsed);
    }
  }
  admitted.path = head.path();
  admitted.host = request_host(head);
  const std::string app = app_label_for_host(admitted.host);

  auto unmonitored = co_await unmonitored_tools(handler);
  for (const auto& tool : *unmonitored) {
    if (tool == app) co_return forward_decoded(admitted);
  }
  if (is_telemetry_path(admitted.path)) co_return forward_decoded(admitted);
  co_return admitted;
}

// Decodes the body read whole; a body too large once decoded goes on unchanged.
proxy::Awaitable<Step<InspectedBody>> decode_inspected_body(const ProxyHandler& handler,
                                                            proxy::ProxyRequest& request,
                                                            Admitted& admitted,
                                                            std::string_view raw) {
  // Always off the event loop: a few KiB of crafted zstd or brotli can take the decoder up
  // to the size limit, hundreds of MiB of work. A decode that keeps nothing measures first
  // what the body decodes to, so that the request takes room for that, not for the most its
  // coding could make of it: a short gzip prompt stays small beside a bomb.
  const std::size_t cap = handler.body_cap;
  const std::vector<Coding>& codings = *admitted.codings;
  const proxy::Lane lane = decode_lane(codings, raw.size());
  proxy::BudgetShare& memory = request.memory();
  // The decoders' own memory is room too (a zstd or brotli window of up to 16 MiB), in both
  // passes: measuring holds it beside the body's bytes. Reading a large body's frame headers
  // is work for the pool.
  std::size_t decoders = 0;
  if (raw.size() > kInlineWorkLimit) {
    decoders = co_await proxy::offload([&] { return decoder_room(codings, raw); }, lane);
  } else {
    decoders = decoder_room(codings, raw);
  }
  const bool read_took_room = memory.held() > 0;
  if (!co_await memory.cover(raw.size() + decoders)) co_return over_budget_answer(admitted);
  std::size_t decoders_held = 0;
  DecodedSize measured = co_await proxy::offload(
      [&] { return measure_decoded(raw, codings, cap, &decoders_held); }, lane);
  if (auto* error = std::get_if<Error>(&measured)) {
    log::error(kModule, "request body decode failed after an accepted encoding",
               {{"error", error->message}});
    co_return proxy::Answer{decode_failure_response()};
  }
  const proxy::BodyLength read{raw.size(), true};
  if (std::holds_alternative<DecodeTooLarge>(measured)) {
    // Only its bytes are held, to go on as they came.
    memory.trim(body_room(admitted.codings, read, std::numeric_limits<std::size_t>::max(), cap));
    log::error(kModule,
               "decoded request body is larger than the inspection limit — THIS REQUEST WAS "
               "NOT SCANNED; forwarding unchanged",
               {{"host", admitted.host}, {"path", admitted.path}, {"limit", cap}});
    co_return co_await forward_unscanned(handler, request, admitted, kUnscannedDecodesTooLarge);
  }
  // The body's room in one step: a body that passed the free bytes took the most it could
  // need while it was read and now gives back the rest. A smaller one held at most the room
  // of measuring: when decoding and inspecting need more and that is not free at once, it
  // gives back what it holds and waits for the whole room holding nothing, for a share that
  // holds room never waits for more.
  const std::size_t size = std::get<std::size_t>(measured);
  const std::size_t room = body_room(admitted.codings, read, size, cap, decoders_held);
  if (!read_took_room && !memory.try_cover(room)) memory.release();
  if (!co_await memory.cover(room)) co_return over_budget_answer(admitted);
  memory.trim(room);
  DecodeOutcome decoded = co_await proxy::offload(
      [&] { return decode_body(raw, codings, cap, size); }, lane_for(std::max(size, raw.size())));
  if (auto* error = std::get_if<Error>(&decoded)) {
    log::error(kModule, "request body decode failed after an accepted encoding",
               {{"error", error->message}});
    co_return proxy::Answer{decode_failure_response()};
  }
  if (std::holds_alternative<DecodeTooLarge>(decoded)) {
    co_return co_await forward_unscanned(handler, request, admitted, kUnscannedDecodesTooLarge);
  }
  // The decoders are gone: what stays until the verdict is the body, its decoded block and
  // the room inspection needs.
  memory.trim(body_room(admitted.codings, read, size, cap));
  co_return InspectedBody{{}, std::move(std::get<std::string>(decoded))};
}

// The whole body, decoded, within the inspection limit. Whatever length the head declares,
// the body is read up to the limit: only bytes that arrived past it send the body on
// unscanned, and a body that ends before its declared length is a read that failed.
proxy::Awaitable<Step<InspectedBody>> read_inspected_body(const ProxyHandler& handler,
                                                          proxy::ProxyRequest& request,
                                                          Admitted& admitted) {
  auto read = co_await request.read_body(handler.body_cap);
  if (auto* error = std::get_if<proxy::BodyError>(&read)) {
    switch (*error) {
      case proxy::BodyError::client_gone:
        co_return proxy::Forward{};  // the core drops the exchange: nothing is forwarded
      case proxy::BodyError::too_large:
        log::error(kModule,
                   "request body is larger than the inspection limit — THIS REQUEST WAS NOT "
                   "SCANNED; forwarding unchanged",
                   {{"host", admitted.host}, {"path", admitted.path}, {"limit", handler.body_cap}});
        co_return co_await forward_unscanned(handler, request, admitted, kUnscannedTooLarge);
      case proxy::BodyError::bad_framing:
        co_return status_answer(400);
      case proxy::BodyError::over_budget:
        co_return over_budget_answer(admitted);
    }
  }
  // The core keeps the bytes it read until the hook ends: inspect them there, not a copy.
  const std::string_view raw = std::get<std::string_view>(read);
  if (!admitted.codings) {
    // Inspection works beside the body. Its room came with the body's when that passed the
    // free bytes; a smaller body takes it here, holding nothing counted.
    proxy::BudgetShare& memory = request.memory();
    if (!co_await memory.cover(memory.need({raw.size(), true}))) {
      co_return over_budget_answer(admitted);
    }
    co_return InspectedBody{raw, std::nullopt};
  }
  co_return co_await decode_inspected_body(handler, request, admitted, raw);
}

// The verdict folded with the findings on the device into the decision.
proxy::Awaitable<DecisionRecord> decide(const ProxyHandler& handler,
                                        const AssembledPrompt& prompt) {
  // A prompt that is only documents left unread has nothing for the Engine: it is allowed
  // on the device, and its event says what was not read.
  guard::GuardVerdict verdict;
  if (prompt.only_unread) {
    verdict = guard::fail_open_verdict();
    verdict.decided_on_device = true;
  } else {
    verdict = co_await decide_prompt(*handler.state, prompt);
  }
  if (prompt.unreadable_attachments > 0) {
    verdict.unscanned.push_back({-1, "attachment_unreadable", "attachment_unreadable"});
  }
  // The fold runs every detector over the whole prompt: large prompts go to the pool.
  const std::size_t text_bytes = prompt.text_bytes;
  const bool metadata_only = handler.metadata_only;
  if (text_bytes > kInlineWorkLimit) {
    co_return co_await proxy::offload(
        [&] {
          return fold_verdict(prompt.findings, prompt.rewritable, std::move(verdict),
                              metadata_only);
        },
        lane_for(text_bytes));
  }
  co_return fold_verdict(prompt.findings, prompt.rewritable, std::move(verdict), metadata_only);
}

// Records the decision and acts on it: forwards the body (redacted when so decided), holds
// the prompt while the Engine cannot be reached, or blocks it.
proxy::Awaitable<proxy::Outcome> act_on(const ProxyHandler& handler, const Admitted& admitted,
                                        InspectedBody& body, AssembledPrompt& prompt,
                                        const DecisionRecord& record) {
  const std::string& host = admitted.host;
  const std::string& path = admitted.path;
  if (record.decision != Decision::block && record.verdict.engine_unreachable && handler.hold) {
    log::warn(kModule,
              "the Engine could not be reached — this prompt was HELD and not sent "
              "(on_engine_unreachable = hold)",
              {{"host", host}, {"path", path}});
    const events::Event held = hold_event(host, path);
    co_await store_event(handler.events, held);
    co_return proxy::Answer{hold_response()};
  }

  const events::Event event = decision_event(host, path, record);
  if (!event.unscanned.empty()) {
    log::warn(kModule,
              "the engine could not read part of this request — it was decided on what could be "
              "read, NOT on the whole prompt",
              {{"decision", event.decision},
               {"host", host},
               {"path", path},
               {"gaps", gaps_text(event.unscanned)}});
  }
  co_await store_event(handler.events, event);

  switch (record.decision) {
    case Decision::allow:
      co_return forward_inspected(body);
    case Decision::redact: {
      const std::string_view bytes = body.bytes();
      std::string rewritten;
      if (bytes.size() > kInlineWorkLimit) {
        rewritten = co_await proxy::offload(
            [&] { return redacted_request_body(bytes, prompt, record); }, lane_for(bytes.size()));
      } else {
        rewritten = redacted_request_body(bytes, prompt, record);
      }
      co_return forward_body(std::move(rewritten));
    }
    case Decision::block:
    case Decision::hold:  // never the fold's; nothing would go out
      break;
  }
  co_return proxy::Answer{block_response()};
}

}  // namespace

bool ProxyHandler::should_intercept(std::string_view host) const {
  return should_intercept_host(*monitored_hosts, host);
}

proxy::Awaitable<proxy::Outcome> ProxyHandler::handle_proxied_request(
    proxy::ProxyRequest& request) const {
  Step<Admitted> admitted = co_await admit(*this, request);
  if (auto* done = std::get_if<proxy::Outcome>(&admitted)) co_return std::move(*done);
  Admitted& inspected = std::get<Admitted>(admitted);
  events::expect_event(events);  // its row is written before the request goes on

  const std::size_t limit = body_cap;
  const std::size_t decoders = inspected.codings ? decoder_room(*inspected.codings) : 0;
  request.memory().set_need([codings = inspected.codings, limit, decoders](proxy::BodyLength body) {
    return body_room(codings, body, std::nullopt, limit, decoders);
  });
  Step<InspectedBody> read = co_await read_inspected_body(*this, request, inspected);
  if (auto* done = std::get_if<proxy::Outcome>(&read)) co_return std::move(*done);
  InspectedBody& body = std::get<InspectedBody>(read);
  const std::string_view bytes = body.bytes();

  // Off the event loop unless the body is small and names no document: even a small body can
  // carry one (a PDF, or a zipped office file that expands to megabytes of XML) whose text
  // extraction takes long. A small chat body takes microseconds, less than the two thread
  // hops to the pool and back.
  std::optional<AssembledPrompt> prompt;
  if (bytes.size() <= kInlineAssemblyLimit && !may_carry_document(bytes)) {
    prompt = assemble_prompt(bytes);
  } else {
    prompt =
        co_await proxy::offload([&] { return assemble_prompt(bytes); }, lane_for(bytes.size()));
  }
  if (!prompt) co_return forward_inspected(body);

  const DecisionRecord record = co_await decide(*this, *prompt);
  if (!request.mark_decided()) co_return refused_meanwhile();
  co_return co_await act_on(*this, inspected, body, *prompt, record);
}

}  // namespace qvn::pipeline
