// Fuzzes the reader of the Engine's guard replies. Every body gives either a response or
// a problem with a reason; the two entry points agree; a response turns into a verdict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/guard/wire.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "guard_reply_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvn::guard;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  ParsedReply reply = read_guard_reply(body);
  auto result = parse_guard_response(body);
  if (reply.response.has_value() != result.ok()) fail("the two readers disagree", body);

  if (!reply.response) {
    if (reply.error.empty()) fail("refused reply without a reason", body);
    const bool is_json = qvn::read_json(body).ok();
    if (is_json != (reply.problem == ReplyProblem::not_guard_response)) {
      fail("problem kind does not match the body", body);
    }
    return 0;
  }
  GuardVerdict verdict = verdict_from_response(std::move(*reply.response));
  if (verdict.redacted_messages) (void)verdict.redacted_text();
  if (verdict.decided_on_device || verdict.engine_unreachable)
    fail("Engine verdict flagged as local", body);
  return 0;
}
