/*
 * Turns a command's outcome into a Reply and a Reply into the JSON envelope the page reads. On
 * success the value is written as JSON text. If that write fails, every string and key is passed
 * through utf8_lossy and the value is written again.
 */
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/desktop/ipc.hpp"

namespace qvn::desktop {

Json with_valid_utf8(const Json& value) {
  if (value.is_string()) return text::utf8_lossy(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& item : value) copy.push_back(with_valid_utf8(item));
    return copy;
  }
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto& [key, item] : value.items())
      copy[text::utf8_lossy(key)] = with_valid_utf8(item);
    return copy;
  }
  return value;
}

Reply reply_from_outcome(const CommandOutcome& outcome) {
  if (!outcome.ok()) return Reply{false, text::utf8_lossy(outcome.error().message)};
  auto written = write_json(outcome.value());
  // The lossy copy is built only after a write has failed, so a value that writes cleanly is never
  // copied.
  if (!written.ok()) written = write_json(with_valid_utf8(outcome.value()));
  if (!written.ok()) {
    // Not reachable with a tree of JSON values; a call is still never left unanswered.
    return Reply{false, runner_failure_text(written.error().message)};
  }
  return Reply{true, std::move(written.value())};
}

std::string reply_envelope(const Reply& reply) {
  // A success's text is already JSON and is spliced in unquoted. An error's text is quoted through
  // write_json; if even that fails, an empty JSON string takes its place.
  if (reply.ok) return R"({"ok":true,"value":)" + reply.text + "}";
  auto error = write_json(Json(text::utf8_lossy(reply.text)));
  return R"({"ok":false,"error":)" + (error.ok() ? error.value() : std::string(R"("")")) + "}";
}

}  // namespace qvn::desktop
