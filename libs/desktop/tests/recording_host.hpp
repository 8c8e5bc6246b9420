// A Host that records each call as a short text, for tests of the shell's logic.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qvnimbrel/desktop/host.hpp"
#include "qvnimbrel/desktop/setup.hpp"

namespace qvn::desktop {

// Records each Host call as a "kind:arguments" text in calls, so a test can compare the whole
// sequence with one vector; record() takes the mutex so that calls from task threads append
// without a race.
class RecordingHost : public Host {
 public:
  std::vector<std::string> calls;

  void refresh_tray(Health health) override {
    // Health is recorded by its integer value, as in tray:0, tray:1 or tray:2.
    record("tray:" + std::to_string(static_cast<int>(health)));
  }
  void set_toggle_busy(std::string text) override { record("toggle_busy:" + text); }
  void show_notification(std::string title, std::string body) override {
    record("notify:" + title + ":" + body);
  }
  void surface_main_window(std::optional<std::string> section) override {
    // A missing section is recorded as "surface:" with nothing after the colon, the same as an
    // empty one.
    record("surface:" + section.value_or(""));
  }
  void emit(std::string event, Json payload, EventTarget) override {
    // The event target is ignored; the payload is recorded as its JSON dump.
    record("event:" + event + ":" + payload.dump());
  }
  // Always reports that there is no window state.
  std::optional<MainWindowState> main_window_state() override { return std::nullopt; }
  Result<void> open_url(std::string url) override {
    record("open_url:" + url);
    return ok();
  }
  void exit_app(int code) override { record("exit:" + std::to_string(code)); }
  // Records the attempt but always fails, so a caller always takes its failure path.
  Result<void> restart() override {
    record("restart");
    return Error("restart is not available here");
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
  }

 private:
  std::mutex mutex_;
};

// Shell parts that record each call in a RecordingHost and answer from their fields.
class RecordingParts : public ShellParts {
 public:
  explicit RecordingParts(RecordingHost& host) : host_(host) {}

  // Answers returned by the overrides below; a test sets them before calling setup_app. window
  // starts true, so restoring the main window succeeds unless a test says otherwise.
  bool proxy = false, pac = false, switch_on = false, connected = false, window = true;
  bool tray_host = true;
  // Set: building the tray fails with this text.
  std::optional<std::string> tray_error;

  void rearm_from_flag() override { host_.record("rearm"); }
  void start_supervisor() override { host_.record("supervisor"); }
  void start_update_loop() override { host_.record("update_loop"); }
  bool protection_switch_on() override {
    host_.record("flag");
    return switch_on;
  }
  void start_status_poll() override { host_.record("status_poll"); }
  bool restore_main_window() override {
    host_.record("restore");
    return window;
  }
  Result<void> build_tray() override {
    host_.record("build_tray");
    if (tray_error) return Error(*tray_error);
    return ok();
  }
  std::pair<bool, bool> probe_agent_ports() override {
    host_.record("probe");
    return {proxy, pac};
  }
  // Unlike the other queries, these two record nothing, so they never show up in calls.
  bool device_connected() override { return connected; }
  bool tray_host_present() override { return tray_host; }
  void toggle_protection() override { host_.record("toggle"); }
  void start_tray_update_check() override { host_.record("update_check"); }

 private:
  // Only a reference is kept, so the host must outlive these parts.
  RecordingHost& host_;
};

}  // namespace qvn::desktop
