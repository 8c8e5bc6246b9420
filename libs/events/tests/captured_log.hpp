// What the events store logs while a test runs, read back as text.
#pragma once

#include <cstdio>
#include <string>

#include "qvnimbrel/base/log.hpp"

namespace qvn::events::test_log {

// Sends the lines that the agent's default filter ("error") lets through to a temporary file
// while it lives; the log then goes back to stdout.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::tmpfile()) {
    if (sink_ == nullptr) return;
    log::init("error", sink_);
    log::set_filter("error");
  }
  ~CapturedLog() {
    if (sink_ == nullptr) return;
    log::init("error", stdout);
    std::fclose(sink_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  bool ok() const { return sink_ != nullptr; }

  // What was logged so far (its first 4 KiB).
  std::string text() const {
    std::string logged(4096, '\0');
    std::fflush(sink_);
    std::rewind(sink_);
    logged.resize(std::fread(logged.data(), 1, logged.size(), sink_));
    return logged;
  }

 private:
  std::FILE* sink_;
};

// How often `needle` stands in `text`, overlaps included.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace qvn::events::test_log
