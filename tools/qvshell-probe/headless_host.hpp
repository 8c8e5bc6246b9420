// A Host without a display: every call becomes one JSON object on one line of `out`
// ({"ui":"tray","health":1}, {"ui":"notify","title":…,"body":…}, …), the shape the shell
// probe's verbs and their tests share.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qvnimbrel/desktop/host.hpp"

namespace qvn::shell_probe {

class HeadlessHost final : public desktop::Host {
 public:
  // `out` is standard error by default, standard output under `script`. `argv` is the
  // probe's own (argv[0] first): a restart prints what the shell would start with it.
  explicit HeadlessHost(std::FILE* out, std::vector<std::string> argv = {});

  void refresh_tray(desktop::Health health) override;
  void set_toggle_busy(std::string text) override;
  void show_notification(std::string title, std::string body) override;
  void surface_main_window(std::optional<std::string> section) override;
  void emit(std::string event, Json payload, desktop::EventTarget target) override;
  std::optional<desktop::MainWindowState> main_window_state() override;
  Result<void> open_url(std::string url) override;
  // Print, flush and end the probe with `code` / 0, as the shell would.
  void exit_app(int code) override;
  Result<void> restart() override;

 private:
  void print(const Json& line);

  std::mutex mutex_;
  std::FILE* out_;
  std::vector<std::string> argv_;
};

}  // namespace qvn::shell_probe
