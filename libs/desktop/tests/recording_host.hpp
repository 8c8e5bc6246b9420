// A Host that records each call as a short text, for tests of the shell's logic.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qvnimbrel/desktop/host.hpp"

namespace qvn::desktop {

class RecordingHost : public Host {
 public:
  std::vector<std::string> calls;

  void refresh_tray(Health health) override {
    record("tray:" + std::to_string(static_cast<int>(health)));
  }
  void set_toggle_busy(std::string text) override { record("toggle_busy:" + text); }
  void show_notification(std::string title, std::string body) override {
    record("notify:" + title + ":" + body);
  }
  void surface_main_window(std::optional<std::string> section) override {
    record("surface:" + section.value_or(""));
  }
  void emit(std::string event, Json payload, EventTarget) override {
    record("event:" + event + ":" + payload.dump());
  }
  std::optional<MainWindowState> main_window_state() override { return std::nullopt; }
  std::optional<std::string> open_url(std::string url) override {
    record("open_url:" + url);
    return std::nullopt;
  }
  void exit_app(int code) override { record("exit:" + std::to_string(code)); }
  std::string restart() override {
    record("restart");
    return "restart is not available here";
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
  }

 private:
  std::mutex mutex_;
};

}  // namespace qvn::desktop
