// Whether the Engine gives usable verdicts, as the scans find it, and the log lines that mark
// the changes. A prompt that goes on without a verdict is recorded in its own event; the log
// says when that starts, when its cause changes and when the Engine answers again, once each
// rather than once per prompt, so that a broken Engine is never silent and never floods.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::guard {

// Why one scan got no usable verdict.
struct EngineFailure {
  std::string_view code;  // the outcome code the verdict carries
  long status = 0;        // the HTTP status, when a reply came
  std::string detail;     // what went wrong: a transport error, the decision received
  std::string_view detail_key = "error";  // the log field that carries `detail`
  // True when `detail` tells causes apart (a decision received); a transport error's text
  // also names times and ports that change from one attempt to the next.
  bool detail_is_cause = false;
  // The line that names this failure, when it has one of its own; else the general one.
  std::string_view message;
};

class EngineHealth {
 public:
  // A scan that got the Engine's verdict.
  void answered(std::string_view url);
  // A scan that got none.
  void failed(const EngineFailure& failure, std::string_view url);

 private:
  std::mutex mutex_;
  // The cause of the current failing stretch (code, status and detail that tell causes
  // apart); empty while the Engine answers.
  std::optional<std::string> cause_;
  std::uint64_t failed_scans_ = 0;
};

}  // namespace qvn::guard
