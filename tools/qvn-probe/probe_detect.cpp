// qvn-probe commands for on-device inspection: prompt items, prompt-like strings,
// redaction, match spans, secret tokens, the vendor table and the threat vocabulary.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>

#include "probe.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/detect/prompt_items.hpp"
#include "qvnimbrel/detect/prompt_like.hpp"
#include "qvnimbrel/detect/redaction.hpp"
#include "qvnimbrel/detect/secret_token.hpp"
#include "qvnimbrel/detect/threats.hpp"
#include "qvnimbrel/detect/vendors.hpp"

namespace qvn::probe {
namespace {

using namespace qvn::detect;

// A write_json failure goes to stderr with status 1; otherwise one line of JSON on stdout and
// status 0.
int print(const Json& value) {
  auto written = write_json(value);
  if (!written.ok()) return fail(written.error().message);
  std::cout << *written << '\n';
  return 0;
}

// All of stdin in large reads (the shared helper reads through an unbuffered stream,
// which costs one system call per byte on a pipe).
std::string stdin_bytes() {
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    // EINTR retries the read; end of input or any other error stops and keeps the bytes read so
    // far.
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

// Texts of stdin may hold any bytes; the library works on valid UTF-8.
std::string stdin_text() {
  // Invalid bytes are replaced, so offsets in the result may not match the raw input; spans and
  // redact-body use stdin_bytes instead.
  return text::utf8_lossy(stdin_bytes());
}

// Returns 0 with the parsed value in out, or the status from fail; callers return any non-zero
// status at once.
int read_body(Json& out) {
  auto parsed = read_json(stdin_bytes());
  if (!parsed.ok()) return fail(parsed.error().message);
  out = std::move(parsed->value);
  return 0;
}

// Arguments are ignored; each item becomes one JSON object on its own line.
ProbeCommand items_cmd("items", "< body.json  (one JSON line per prompt item)", [](const Args&) {
  Json body;
  if (int rc = read_body(body); rc != 0) return rc;
  for (const PromptItem& item : extract_prompt_items(body)) {
    Json line = Json::object();
    // Any kind other than message is printed as tool_call, with its value in place of a role.
    if (item.kind == PromptItem::Kind::message) {
      line["kind"] = "message";
      line["role"] = item.role;
      line["text"] = item.text;
    } else {
      line["kind"] = "tool_call";
      line["text"] = item.text;
      line["value"] = item.value;
    }
    // A failed line stops the loop with status 1, after the earlier lines are already on stdout.
    if (int rc = print(line); rc != 0) return rc;
  }
  return 0;
});

ProbeCommand prompt_like_cmd("prompt-like", "[--min N] < body.json  (JSON array)",
                             [](const Args& a) {
                               Args args = a;
                               // The library default applies unless --min gives a whole decimal
                               // number; anything else is a usage error.
                               std::size_t min = kPromptLikeMinChars;
                               std::string value;
                               if (take_option(args, "--min", value)) {
                                 auto [p, ec] = std::from_chars(value.data(),
                                                                value.data() + value.size(), min);
                                 if (ec != std::errc() || p != value.data() + value.size())
                                   return usage_error("--min N");
                               }
                               Json body;
                               if (int rc = read_body(body); rc != 0) return rc;
                               Json out = Json::array();
                               for (std::string& s : find_prompt_like_strings(body, min))
                                 out.push_back(std::move(s));
                               return print(out);
                             });

ProbeCommand redact_body_cmd("redact-body", "< bytes  (redacted body bytes)", [](const Args&) {
  // Each callback call uses a fresh, discarded RedactionCounts, so only the redacted bytes come
  // out; fwrite keeps NUL bytes and adds no newline.
  std::string out = redact_request_body(stdin_bytes(), [](std::string_view text) {
    RedactionCounts scratch;
    return redact_text(text, scratch);
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
});

ProbeCommand redact_text_cmd("redact-text",
                             "< text  ({\"text\",\"counts\",\"findings\",\"leak_categories\"})",
                             [](const Args&) {
                               std::string input = stdin_text();
                               RedactionCounts counts;
                               // counts is filled by this call and feeds both the counts object
                               // and the findings list below.
                               std::string redacted = redact_text(input, counts);
                               Json out = Json::object();
                               out["text"] = redacted;
                               out["counts"] = Json::object();
                               out["counts"]["secret_keys"] = counts.secret_keys;
                               out["counts"]["api_keys"] = counts.api_keys;
                               out["counts"]["pii"] = counts.pii;
                               out["findings"] = Json::array();
                               for (const DeviceFinding& f : device_finding_counts(counts)) {
                                 Json finding = Json::object();
                                 finding["category"] = device_finding_category_name(f.category);
                                 finding["count"] = f.count;
                                 out["findings"].push_back(std::move(finding));
                               }
                               out["leak_categories"] = Json::array();
                               // Leak categories come from the original input, not the redacted
                               // text.
                               for (LeakCategory c : leak_categories(input))
                                 out["leak_categories"].push_back(leak_category_name(c));
                               return print(out);
                             });

ProbeCommand spans_cmd("spans", "card|ssn|email|phone|secret|pem < text  (\"start end\" lines)",
                       [](const Args& args) {
                         Pattern pattern;
                         // Exactly one argument is allowed, and pattern_from_name must recognise
                         // it.
                         if (args.size() != 1 || !pattern_from_name(args[0], pattern)) {
                           return usage_error("spans card|ssn|email|phone|secret|pem");
                         }
                         std::string input = stdin_bytes();
                         // Input that is not valid UTF-8 is rejected rather than repaired, so the
                         // printed offsets index the bytes actually given.
                         if (!text::is_valid_utf8(input)) return fail("input is not UTF-8");
                         std::string out;
                         for (const Span& s : find_spans(pattern, input)) {
                           // Each span becomes one "start end" line, with the numbers exactly as
                           // find_spans returns them.
                           out += std::to_string(s.start) + ' ' + std::to_string(s.end) + '\n';
                         }
                         std::fwrite(out.data(), 1, out.size(), stdout);
                         return 0;
                       });

ProbeCommand secret_token_cmd("secret-token", "< text  (token, or exit 1)", [](const Args&) {
  auto token = find_secret_token(stdin_text());
  // No token gives exit status 1 with nothing printed, so tests read the status rather than an
  // error message.
  if (!token) return 1;
  std::cout << *token << '\n';
  return 0;
});

ProbeCommand vendor_label_cmd("vendor-label", "HOST  (label, or exit 1)", [](const Args& args) {
  if (args.size() != 1) return usage_error("vendor-label HOST");
  // The host is made valid UTF-8 before the lookup; no match gives status 1 with no output.
  auto label = vendor_label_for_host(text::utf8_lossy(args[0]));
  if (!label) return 1;
  std::cout << *label << '\n';
  return 0;
});

ProbeCommand vendor_hosts_cmd("vendor-hosts", "(one host per line)", [](const Args&) {
  for (const std::string& host : vendor_hosts()) std::cout << host << '\n';
  return 0;
});

ProbeCommand vendors_json_cmd("vendors-json", "(the built-in vendors.json)", [](const Args&) {
  std::string_view doc = builtin_vendors_json();
  // The document goes out byte for byte, with no newline added.
  std::fwrite(doc.data(), 1, doc.size(), stdout);
  return 0;
});

ProbeCommand threat_cmd("threat", "phrase [TYPE] [--fallback F] | title TYPE | sensitive [NAME]",
                        [](const Args& a) {
                          Args args = a;
                          if (args.empty()) return usage_error("threat phrase|title|sensitive ...");
                          std::string op = args[0];
                          // The sub-operation is removed so the remaining arguments are parsed as
                          // that operation's own.
                          args.erase(args.begin());
                          if (op == "phrase") {
                            std::string fallback;
                            // --fallback is taken out first, leaving at most one TYPE.
                            bool has_fallback = take_option(args, "--fallback", fallback);
                            if (args.size() > 1)
                              return usage_error("threat phrase [TYPE] [--fallback F]");
                            std::optional<std::string_view> type;
                            // These views point into args and fallback, which stay alive until
                            // threat_phrase returns; an absent TYPE or fallback is passed as
                            // nullopt.
                            if (!args.empty()) type = args[0];
                            std::optional<std::string_view> fb;
                            if (has_fallback) fb = fallback;
                            std::cout << threat_phrase(type, fb) << '\n';
                            return 0;
                          }
                          if (op == "title") {
                            if (args.size() != 1) return usage_error("threat title TYPE");
                            std::cout << threat_title(args[0]) << '\n';
                            return 0;
                          }
                          if (op == "sensitive") {
                            if (args.size() > 1) return usage_error("threat sensitive [NAME]");
                            std::optional<std::string_view> name;
                            // Without NAME, is_sensitive_key_name gets nullopt; the answer is
                            // printed as true or false with status 0.
                            if (!args.empty()) name = args[0];
                            std::cout << (is_sensitive_key_name(name) ? "true" : "false") << '\n';
                            return 0;
                          }
                          // An unknown sub-operation gets the general usage message and status 2.
                          return usage_error("threat phrase|title|sensitive ...");
                        });

}  // namespace
}  // namespace qvn::probe
