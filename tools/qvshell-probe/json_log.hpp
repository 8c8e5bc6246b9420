// Appends one JSON object per line to a log file, flushed at once (the fake desktop
// services' record for the tests).
#pragma once

#include <cstdio>
#include <string>

#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/text.hpp"

namespace qvn::shell_probe {

class JsonLog {
 public:
  explicit JsonLog(const std::string& path) : file_(std::fopen(path.c_str(), "ae")) {}
  ~JsonLog() {
    if (file_) std::fclose(file_);
  }
  JsonLog(const JsonLog&) = delete;
  JsonLog& operator=(const JsonLog&) = delete;

  bool ok() const { return file_ != nullptr; }
  void write(const Json& line) {
    auto text = write_json(line);
    if (!file_ || !text) return;
    std::fprintf(file_, "%s\n", text->c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

inline std::string clean_text(const char* text) {
  return text ? text::utf8_lossy(text) : std::string();
}

}  // namespace qvn::shell_probe
